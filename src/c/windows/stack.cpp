// The native stack on Windows, which the linker reserves, and which has no far end to share.
#include <windows.h>

#include "c/platform.h"
#include "c/platform_parts.h"

void adopt_process_stack() {
  ULONG_PTR lowest, highest;
  GetCurrentThreadStackLimits(&lowest, &highest);
  // The system keeps the lowest pages as guards.
  set_stack_bounds(highest, highest - lowest - mebibyte);
}

// The linker has reserved the stack already.
int run_on_large_stack(int (*program)()) {
  adopt_process_stack();
  return program();
}

char* get_stack_far_end() { return nullptr; }
bool set_stack_floor(std::size_t) { return false; }
bool release_idle_stack() { return true; }
bool clear_idle_stack(std::size_t) { return true; }
