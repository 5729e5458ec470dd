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
#endif
