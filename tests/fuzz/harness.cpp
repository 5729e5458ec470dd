#include "harness.h"

#include <sys/time.h>

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "c/start_up.h"
#include "c/stream.h"
#include "snapshot.h"

extern "C" FILE* __real_fopen(const char* path, const char* mode);
extern "C" [[noreturn]] void __real_exit(int status);

namespace {

enum Ending { ENDING_ORDERLY = 1, ENDING_ABANDONED };

constexpr suseconds_t microseconds_for_input = 300'000;

thread_local bool is_running_input;
sigjmp_buf end_of_input;

void set_timer(suseconds_t microseconds) {
  itimerval timer{.it_interval = {}, .it_value = {0, microseconds}};
  setitimer(ITIMER_VIRTUAL, &timer, nullptr);
}

void stop_input() {
  set_timer(0);
  leave_arena();
  is_running_input = false;
}

void set_file(OmObject* stream, FILE* file) { set_stream_file(get_stream(stream), file); }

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

// Most of these loop because they ask to, but only a person can tell.
void keep_unfinished(const std::string& input) {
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
  std::signal(SIGVTALRM, [](int) { abandon_input(); });
  if (is_null(std::freopen("/dev/null", "w", stdout))) __real_exit(1);
  adopt_process_stack();
  enter_arena();
  vesk_gc_init();
  initialize_veskrun_home_path(VESK_SOURCE_DIR);
  initialize();
  prepare_prompt();
  leave_arena();
  set_file(get_std_error_stream_object(), stdout);
  take_snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size) {
  std::string input(data, size);
  FILE* file = fmemopen(input.data(), input.size(), "r");
  set_file(get_std_input_stream_object(), file);
  if (!finishes_prompt()) keep_unfinished(input);
  std::fclose(file);
  restore_snapshot();
  return 0;
}
