/*
 * Prepares the process and hands control to the REPL, all on a large stack, or ends with status 1
 * when VESKRUN_HOME is unset.
 */
#include <cstdio>
#include <cstdlib>

#include "c/gc_shim.h"
#include "c/platform.h"
#include "c/repl.h"
#include "c/system.h"

namespace {

int run_program() {
  fill_missing_standard_descriptors();
  let_writes_fail_past_size_limit();
  vesk_gc_init();
  const char* home_path = std::getenv("VESKRUN_HOME");
  // A variable that is set but empty passes this test.
  if (is_null(home_path)) {
    std::fputs(
        "VESKRUN_HOME environment variable is not set\n"
        "Set the variable to the Veskrun root directory\n"
        "ex) export VESKRUN_HOME=/home/user/veskrun\n",
        stderr);
    return 1;
  }
  initialize_and_run_vesk_repl(home_path);
  end_program(0);
}

}  // namespace

int main() { return run_on_large_stack(run_program); }
