#include "harness.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "c/platform.h"
#include "c/start_up.h"
#include "c/stream.h"
#include "snapshot.h"

extern "C" char __start___sancov_cntrs[], __stop___sancov_cntrs[];
extern "C" FILE* __real_fopen(const char* path, const char* mode);
extern "C" FILE* __real_fdopen(int descriptor, const char* mode);
extern "C" int __real_fclose(FILE* file);
extern "C" int __real_atexit(void (*function)());
extern "C" [[noreturn]] void __real_exit(int status);
// throw_stack_overflow(), by its name in the object files.
extern "C" [[noreturn]] void __real__Z20throw_stack_overflowv();

namespace {

enum Ending { ENDING_ORDERLY = 1, ENDING_ABANDONED };

constexpr std::size_t stack_for_input = 512 << 10;

thread_local volatile bool is_running_input;
volatile std::sig_atomic_t is_input_overdue;
sigjmp_buf end_of_input;

// What an input leaves for the end of the program, which for an input is its own end: the functions
// that it gives atexit, such as the one that removes the new files of writes never put in place,
// and the files that it opens and does not close. Like a process, an input may open only so many.
constexpr int most_at_end = 8;
void (*at_end[most_at_end])();
int at_end_count;
constexpr int most_open_files = 64;
FILE* open_files[most_open_files];
int open_file_count;

void set_timer(long microseconds) {
  itimerval timer{.it_interval = {0, microseconds}, .it_value = {0, microseconds}};
  setitimer(ITIMER_PROF, &timer, nullptr);
}

// The signal may go to libFuzzer's other thread instead, so the timer repeats. It may come in the
// middle of the C library or the sanitizer, which may hold a lock there that a jump would leave
// held for good, so it only marks the input. The input is abandoned at its next checkpoint, where
// nothing but its own code is running: a check of the depth of the stack, which each call and each
// round of a loop makes here and which fails from now on, or a request for memory.
void on_timer(int) {
  if (!is_running_input) return;
  is_input_overdue = true;
  stack_limit = stack_base;
}

// Nothing jumps to the input after this, and the checks of the stack pass again.
void stop_input() {
  is_running_input = false;
  set_timer(0);
  leave_arena();
  is_input_overdue = false;
  stack_limit = stack_base - stack_for_input;
}

// As exit would: the functions first, in the reverse of their order, then the files.
void end_as_a_program_would() {
  while (at_end_count > 0) at_end[--at_end_count]();
  while (open_file_count > 0) __real_fclose(open_files[--open_file_count]);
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
  end_as_a_program_would();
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

void abandon_input_if_overdue() {
  if (is_input_overdue) abandon_input();
}

// The linker sends the runtime's calls of these here.
extern "C" void __wrap_exit(int status) {
  if (is_running_input) siglongjmp(end_of_input, ENDING_ORDERLY);
  __real_exit(status);
}

extern "C" int __wrap_atexit(void (*function)()) {
  if (!is_running_input) return __real_atexit(function);
  if (at_end_count == most_at_end) return -1;
  at_end[at_end_count++] = function;
  return 0;
}

extern "C" FILE* __wrap_fopen(const char* path, const char* mode) {
  if (!is_running_input) return __real_fopen(path, mode);
  errno = EACCES;
  return nullptr;
}

extern "C" FILE* __wrap_fdopen(int descriptor, const char* mode) {
  if (!is_running_input) return __real_fdopen(descriptor, mode);
  if (open_file_count == most_open_files) {
    errno = EMFILE;
    return nullptr;
  }
  FILE* file = __real_fdopen(descriptor, mode);
  if (file != nullptr) open_files[open_file_count++] = file;
  return file;
}

extern "C" int __wrap_fclose(FILE* file) {
  FILE** end = open_files + open_file_count;
  FILE** found = is_running_input ? std::find(open_files, end, file) : end;
  if (found != end) {
    *found = *--end;
    open_file_count--;
  }
  return __real_fclose(file);
}

// Where a check of the depth fails, which is where an overdue input ends.
extern "C" [[noreturn]] void __wrap__Z20throw_stack_overflowv() {
  abandon_input_if_overdue();
  __real__Z20throw_stack_overflowv();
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
  set_stream_file(get_stream(get_std_error_stream_object()), stdout);
  stack_limit = stack_base - stack_for_input;
  take_snapshot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const char* data, std::size_t size) {
  std::string input(data, size);
  FILE* file = fmemopen(input.data(), input.size(), "r");
  set_stream_file(get_stream(get_std_input_stream_object()), file);
  if (!finishes_prompt()) set_aside_unfinished(input);
  std::fclose(file);
  restore_snapshot();
  return 0;
}
