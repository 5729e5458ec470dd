/*
 * Forks a child for each body, takes its files, streams and time away as needed, and turns its
 * wait status into an Ending. The sanitizer hooks undo the limits inside the child before a report
 * is written.
 */
#include "sandbox.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "c/stream.h"

namespace {

void require(bool has_succeeded, const char* operation) {
  if (has_succeeded) return;
  std::perror(operation);
  std::abort();
}

void allow_files(bool is_allowed) {
  rlimit limit{};
  require(getrlimit(RLIMIT_NOFILE, &limit) == 0, "getrlimit");
  // Only the soft limit moves, so it can be raised again up to the hard one. Descriptors that are
  // already open keep working.
  limit.rlim_cur = is_allowed ? limit.rlim_max : 0;
  require(setrlimit(RLIMIT_NOFILE, &limit) == 0, "setrlimit");
}

// The descriptor of standard error stays as it is, for the sanitizers.
void silence_standard_streams() {
  require(std::freopen("/dev/null", "r", stdin) && std::freopen("/dev/null", "w", stdout),
          "/dev/null");
  set_stream_file(get_stream(get_std_error_stream_object()), stdout);
}

// A sanitizer needs both files and time to describe what it has found.
void lift_limits() {
  limit_time({});
  allow_files(true);
}

}  // namespace

extern "C" void __asan_on_error() { lift_limits(); }
extern "C" void __ubsan_on_report() { lift_limits(); }

Ending run_in_sandbox(const std::function<void()>& body) {
  // Output still in the buffers would be copied by fork and could be written twice.
  std::fflush(nullptr);
  pid_t child = fork();
  require(child >= 0, "fork");
  if (child == 0) {
    // The exit handlers that the child has inherited are the parent's business.
    std::atexit([] { _exit(0); });
    silence_standard_streams();
    // This follows the silencing, which has to open /dev/null.
    allow_files(false);
    body();
    std::exit(0);
  }
  int status;
  while (waitpid(child, &status, 0) < 0) require(errno == EINTR, "waitpid");
  if (status == 0) return ENDING_ORDERLY;
  // SIGVTALRM is what the timer of limit_time sends.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGVTALRM ? ENDING_OUT_OF_TIME : ENDING_CRASH;
}

void limit_time(std::chrono::milliseconds time) {
  itimerval timer{};
  // 1500 ms become 1 s and 500000 µs, and zero disarms the timer.
  timer.it_value = {time.count() / 1000, time.count() % 1000 * 1000};
  require(setitimer(ITIMER_VIRTUAL, &timer, nullptr) == 0, "setitimer");
}

void* allocate_shared(std::size_t size) {
  void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  require(block != MAP_FAILED, "mmap");
  return block;
}
