/*
 * Runs the generator's three steps in order on a large stack, turning a standard exception into a
 * message and status 1.
 */
#include <cstdio>
#include <exception>
#include <span>

#include "c/start_up.h"
#include "generator/kernel.h"

namespace {

// Set by main before generate runs, since generate takes no parameters.
std::span<char*> arguments;

int generate() {
  vesk_gc_init();
  initialize();
  try {
    Kernel kernel = analyse_kernel(arguments[0], {arguments.begin() + 3, arguments.end()});
    plan_kernel(kernel);
    emit_kernel(kernel, arguments[1], std::stoi(arguments[2]));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vesk-generator: %s\n", error.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int count, char** words) {
  // The program's name and four words, so at least one Omnel file.
  if (count < 5) {
    std::fputs("usage: vesk-generator BINDING-TABLE DIRECTORY UNIT-COUNT OMNEL-FILE...\n", stderr);
    return 2;
  }
  arguments = {words + 1, words + count};
  return run_on_large_stack(generate);
}
