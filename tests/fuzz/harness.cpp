#include "harness.h"

#include <stdio_ext.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "c/start_up.h"
#include "c/stream.h"
#include "snapshot.h"

extern "C" char __start___sancov_cntrs[], __stop___sancov_cntrs[];
extern "C" FILE* __real_fopen(const char* path, const char* mode);
extern "C" [[noreturn]] void __real_exit(int status);

namespace {

enum Ending { ENDING_ORDERLY = 1, ENDING_ABANDONED };

constexpr std::size_t stack_for_input = 512 << 10;

thread_local volatile bool is_running_input;
sigjmp_buf end_of_input;

void set_timer(long microseconds) {
  itimerval timer{.it_interval = {0, microseconds}, .it_value = {0, microseconds}};
  setitimer(ITIMER_PROF, &timer, nullptr);
}

// The signal may go to libFuzzer's other thread instead, so the timer repeats.
void on_timer(int) {
  if (is_running_input) abandon_input();
}

void stop_input() {
  is_running_input = false;
  set_timer(0);
  leave_arena();
}

// An input can be abandoned in the middle of a read or a write, which must leave no lock behind.
void set_file(OmObject* stream, FILE* file) {
  __fsetlocking(file, FSETLOCKING_BYCALLER);
  set_stream_file(get_stream(stream), file);
}

// The prompt is left wherever it may be. That does no harm, since the snapshot is restored.
bool finishes_prompt() {
  int ending = sigsetjmp(end_of_input, true);
  if (ending == 0) {
    is_running_input = true;
    enter_arena();
    set_timer(microseconds_for_input);
    run_prompt();
  }
  stop_input();
  return ending != ENDING_ABANDONED;
}

// Most of these loop because they ask to, but only a person can tell. Without its coverage the
// input stays out of the corpus, where its offspring would take all the time.
void set_aside_unfinished(const std::string& input) {
  std::fill(__start___sancov_cntrs, __stop___sancov_cntrs, 0);
  std::ofstream("unfinished-" + std::to_string(std::hash<std::string>()(input))) << input;
}

}  // namespace

void abandon_input() { siglongjmp(end_of_input, ENDING_ABANDONED); }

// The linker sends the runtime's calls of exit and fopen here.
extern "C" void __wrap_exit(int status) {
  if (is_running_input) siglongjmp(end_of_input, ENDING_ORDERLY);
  __real_exit(status);
}

extern "C" FILE* __wrap_fopen(const char* path, const char* mode) {
  if (!is_running_input) return __real_fopen(path, mode);
  errno = EACCES;
  return nullptr;
}

// A report must not be cut short, and libFuzzer must be able to save the input.
extern "C" void __asan_on_error() { stop_input(); }
extern "C" void __ubsan_on_report() { stop_input(); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::signal(SIGPROF, on_timer);
  if (is_null(std::freopen("/dev/null", "w", stdout))) __real_exit(1);
  adopt_process_stack();
  enter_arena();
  vesk_gc_init();
  initialize_veskrun_home_path(VESK_SOURCE_DIR);
  initialize();
  prepare_prompt();
  leave_arena();
  set_file(get_std_error_stream_object(), stdout);
  stack_limit = stack_base - stack_for_input;
  take_snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size) {
  std::string input(data, size);
  FILE* file = fmemopen(input.data(), input.size(), "r");
  set_file(get_std_input_stream_object(), file);
  if (!finishes_prompt()) set_aside_unfinished(input);
  std::fclose(file);
  restore_snapshot();
  return 0;
}
