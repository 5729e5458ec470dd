// The native stack on Linux: as deep as the memory allows, mapped at start-up, and the pages that a
// deep recursion leaves idle handed back.
#include <sys/mman.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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

bool map_large_stack() {
#ifndef VESK_SANITIZE  // The address sanitizer loses track of a stack that it did not start on.
  std::size_t wanted = std::min(1024 * mebibyte, get_memory_limit() / 4);
  for (std::size_t size = wanted / mebibyte * mebibyte; size > 2 * shallow_size; size /= 2) {
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (block == MAP_FAILED) continue;
    large_stack = static_cast<char*>(block);
    large_stack_size = size;
    prefer_large_pages(large_stack, large_stack + size - shallow_size);
    return true;
  }
#endif
  return false;
}

}  // namespace

void adopt_process_stack() {
  // The arguments and the environment may take a quarter of the limit.
  std::size_t size = std::min(get_resource_limit(RLIMIT_STACK), 64 * mebibyte);
  set_stack_bounds(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)), size / 4 * 3);
}

int run_on_large_stack(int (*program)()) {
  if (!map_large_stack()) {
    adopt_process_stack();
    return program();
  }
  static int (*pending_program)();
  static int status;
  pending_program = program;
  set_stack_bounds(reinterpret_cast<std::uintptr_t>(large_stack) + large_stack_size,
                   large_stack_size);
  ucontext_t caller, callee;
  getcontext(&callee);
  callee.uc_stack = {.ss_sp = large_stack, .ss_flags = 0, .ss_size = large_stack_size};
  callee.uc_link = &caller;
  makecontext(
      &callee, [] { status = pending_program(); }, 0);
  swapcontext(&caller, &callee);
  return status;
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
