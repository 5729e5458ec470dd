// The memory that the machine has, on Windows.
#include <windows.h>

#include <cstdint>

#include "c/platform.h"

void prefer_large_pages(void*, void*) {}

std::size_t get_memory_limit() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : SIZE_MAX;
}

// The limit is the machine's memory, which is not the process's to count.
std::size_t get_memory_in_use() { return 0; }
