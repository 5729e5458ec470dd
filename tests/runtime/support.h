// Drives the runtime with Omnel text. Every test runs in a process of its own, on the large stack.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "c/om.h"

// Applies `each` to the forms of the text, and gives the printed form of the last result, or "! "
// and the message of the error.
std::string for_each_form(const std::string& text, OmObject* each(OmObject*));

std::string run_omnel(const std::string& text);

// The text, and what run_omnel must give for it. "{*}" matches anything.
struct Case {
  const char* text;
  const char* expected;
};

// The cases run in order, and see each other's definitions.
void expect_results(std::initializer_list<Case> cases);

// Makes a new directory the working directory, for as long as it lives.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& contents);
std::string read_file(const std::filesystem::path& path);

// For the tests that need memory to be reclaimed or the stack to be deep.
#ifdef VESK_PROCESS_HEAP
#define SKIP_UNLESS_LARGE() GTEST_SKIP() << "needs the collector and the full stack"
#else
#define SKIP_UNLESS_LARGE() static_cast<void>(0)
#endif
