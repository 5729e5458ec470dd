// What the files of c/posix/ and c/windows/ share, behind c/platform.h: a unit of sizes, the bounds
// of the stack, the directory's part of a path, and a way of opening a file or reading a limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "c/platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

inline constexpr std::size_t mebibyte = std::size_t{1} << 20;

// Room for the collector and the C library, which never check the depth.
inline constexpr std::size_t margin = mebibyte / 2;

inline void set_stack_bounds(std::uintptr_t base, std::size_t size) {
  stack_base = base;
  stack_limit = base - size + margin;
}

// A directory's part of a path, up to its last separator, or nothing.
std::string_view get_directory_part(std::string_view path);

#ifdef _WIN32
inline HANDLE open_handle(const char* path, DWORD access, DWORD disposition, DWORD flags) {
  constexpr DWORD anyone = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  return CreateFileA(path, access, anyone, nullptr, disposition, flags, nullptr);
}
#else
// The soft limit of the process on a resource, or SIZE_MAX.
std::size_t get_resource_limit(int resource);

// The least of the machine's memory and the limits of the process on its address space and its
// data: get_memory_limit short of the control groups, which it takes files to read.
std::size_t get_process_memory_limit();

// The bytes of address space that the process has mapped: its program, its libraries and all that
// it took since. Zero where that cannot be read.
std::size_t get_address_space_in_use();

// Holds the address space of the process within the least limit of its control groups, where that
// is the lower, so that running out is an error that the program raises and not a kill by the
// system: whatever takes memory, the collector's own records among them, fails to map it first.
void keep_within_control_groups();
#endif
