// The native stack on Linux: as deep as the memory allows, mapped at start-up, and the pages that a
// deep recursion leaves idle handed back.
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <utility>

#include "c/platform.h"
#include "c/platform_parts.h"

namespace {

// The part of the stack that ordinary programs stay within.
constexpr std::size_t shallow_size = 2 * mebibyte;

char* large_stack;
std::size_t large_stack_size;
std::size_t stack_floor;  // The bytes from the far end that another stack holds, in whole pages.

// Where the idle pages of the stack begin: past those of the other stack.
char* get_idle_end() { return large_stack + stack_floor; }

// The least stack worth mapping: what a prompt needs, over the margin that no check sees.
constexpr std::size_t least_stack_size = mebibyte;

// A quarter of the memory that the program may still take, once what it had at start is counted:
// the heap and the collector's records take the rest. Zero where that is less than the least.
std::size_t choose_stack_size(std::size_t limit, std::size_t used) {
  std::size_t size = std::min(1024 * mebibyte, (limit > used ? limit - used : 0) / 4);
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  size = size / page * page;
  return size < least_stack_size ? 0 : size;
}

bool map_large_stack([[maybe_unused]] std::size_t size) {
#ifndef VESK_SANITIZE  // The address sanitizer loses track of a stack that it did not start on.
  for (; size >= least_stack_size; size /= 2) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) continue;
    large_stack = static_cast<char*>(block);
    large_stack_size = size;
    if (size > shallow_size) prefer_large_pages(large_stack, large_stack + size - shallow_size);
    return true;
  }
#endif
  return false;
}

// The address space that the program had before its stack, which the stack's size is reckoned
// from.
std::size_t used_at_start;

// The stack was mapped before the limits of the control groups could be read, which takes more
// stack than the process may have: where they are lower, its far end is given back first.
void fit_stack_to_control_groups() {
  std::size_t size = choose_stack_size(get_memory_limit(), used_at_start);
  if (size > 0 && size < large_stack_size) {
    std::size_t given_back = large_stack_size - size;
    munmap(large_stack, given_back);
    large_stack += given_back;
    large_stack_size = size;
    set_stack_bounds(reinterpret_cast<std::uintptr_t>(large_stack) + size, size);
  }
  keep_within_control_groups();
}

// Until the program runs on a stack that it checks, a fault in the process's own stack is an
// overflow of it, which is said as the program would say it, on a stack of the handler's own.
std::uintptr_t process_stack_top;
// Mapped, not static, which the collector would read at every collection.
constexpr std::size_t fault_stack_size = 64 << 10;
void* fault_stack = MAP_FAILED;
// What a fault did before, such as a sanitizer's report, which it does again after start-up.
struct sigaction action_before_watch {};

void on_start_up_fault(int, siginfo_t* information, void*) {
  auto address = reinterpret_cast<std::uintptr_t>(information->si_addr);
  std::size_t reach = get_resource_limit(RLIMIT_STACK);
  reach = reach == SIZE_MAX ? 64 * mebibyte : reach + mebibyte;
  if (address < process_stack_top && process_stack_top - address < reach) {
    constexpr char message[] = "Stack overflow\n";
    ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
    (void)written;
    _exit(1);
  }
  // Any other fault goes, once the handler returns, where it went before the watch.
  sigaction(SIGSEGV, &action_before_watch, nullptr);
}

void watch_start_up(const void* top) {
  process_stack_top = reinterpret_cast<std::uintptr_t>(top);
  fault_stack =
      mmap(nullptr, fault_stack_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fault_stack == MAP_FAILED) return;
  stack_t alternate{.ss_sp = fault_stack, .ss_flags = 0, .ss_size = fault_stack_size};
  struct sigaction action {};
  action.sa_sigaction = on_start_up_fault;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  if (sigaltstack(&alternate, nullptr) == 0) sigaction(SIGSEGV, &action, &action_before_watch);
}

void end_start_up_watch() {
  if (fault_stack == MAP_FAILED) return;
  sigaction(SIGSEGV, &action_before_watch, nullptr);
  stack_t none{.ss_sp = nullptr, .ss_flags = SS_DISABLE, .ss_size = 0};
  sigaltstack(&none, nullptr);
  munmap(std::exchange(fault_stack, MAP_FAILED), fault_stack_size);
}

int (*pending_program)();
int program_status;
// Static, so that nothing large lies on a process stack that may be small.
ucontext_t caller, callee;

void run_pending_program() {
  end_start_up_watch();
  fit_stack_to_control_groups();
  program_status = pending_program();
}

}  // namespace

// The arguments and the environment may take a quarter of the limit, and the stack may take no more
// of the address space than a mapped one would have.
void adopt_process_stack() {
  std::size_t size = std::min(get_resource_limit(RLIMIT_STACK), 64 * mebibyte) / 4 * 3;
  std::size_t limit = get_resource_limit(RLIMIT_AS);
  std::size_t used = get_address_space_in_use();
  if (limit != SIZE_MAX) size = std::min(size, (limit > used ? limit - used : 0) / 4);
  set_stack_bounds(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)),
                   std::max(size, margin));
}

// Only what needs next to no stack runs on the process's own before the switch: its limit may be a
// few pages.
int run_on_large_stack(int (*program)()) {
  watch_start_up(__builtin_frame_address(0));
  used_at_start = get_address_space_in_use();
  if (!map_large_stack(choose_stack_size(get_process_memory_limit(), used_at_start))) {
    adopt_process_stack();
    keep_within_control_groups();
    end_start_up_watch();
    return program();
  }
  pending_program = program;
  set_stack_bounds(reinterpret_cast<std::uintptr_t>(large_stack) + large_stack_size,
                   large_stack_size);
  getcontext(&callee);
  callee.uc_stack = {.ss_sp = large_stack, .ss_flags = 0, .ss_size = large_stack_size};
  callee.uc_link = &caller;
  makecontext(&callee, run_pending_program, 0);
  swapcontext(&caller, &callee);
  return program_status;
}

char* get_stack_far_end() { return large_stack; }

bool set_stack_floor(std::size_t bytes) {
  if (large_stack == nullptr) return false;
  auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t floor = (bytes + page - 1) / page * page;
  std::uintptr_t limit = reinterpret_cast<std::uintptr_t>(large_stack) + floor + margin;
  if (limit + margin > get_stack_pointer()) return false;
  if (floor < stack_floor) madvise(large_stack + floor, stack_floor - floor, MADV_DONTNEED);
  stack_floor = floor;
  stack_limit = limit;
  return true;
}

bool release_idle_stack() {
  if (stack_base - get_stack_pointer() > shallow_size / 2) return false;
  if (large_stack == nullptr) return true;
  char* shallow_end = large_stack + large_stack_size - shallow_size;
  if (get_idle_end() < shallow_end)
    madvise(get_idle_end(), shallow_end - get_idle_end(), MADV_DONTNEED);
  return true;
}

bool clear_idle_stack(std::size_t depth) {
  if (stack_base - get_stack_pointer() > shallow_size / 2) return false;
  if (large_stack == nullptr) return true;
  // Below the depth that was seen, frames may have gone further unseen: those pages are given back.
  std::size_t cleared =
      std::min((depth + shallow_size) / shallow_size * shallow_size, large_stack_size);
  char* low = std::max(large_stack + (large_stack_size - cleared), get_idle_end());
  // Up to the frames that are live now: new frames over the old ones would show the collector the
  // words that they leave unwritten. The last stretch is cleared here, not by a call that has a
  // frame of its own down there.
  constexpr std::size_t last_stretch = 1024;
  auto* high = reinterpret_cast<char*>(get_stack_pointer() - 128);
  std::memset(low, 0, high - last_stretch - low);
  for (auto* word = reinterpret_cast<volatile std::uintptr_t*>(high - last_stretch);
       word < reinterpret_cast<volatile std::uintptr_t*>(high); word++) {
    *word = 0;
  }
  madvise(get_idle_end(), low - get_idle_end(), MADV_DONTNEED);
  return true;
}
