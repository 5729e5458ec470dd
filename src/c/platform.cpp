#include "c/platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t mebibyte = std::size_t{1} << 20;

void set_stack_bounds(std::uintptr_t base, std::size_t size) {
  // Room for the collector and the C library, which never check the depth.
  constexpr std::size_t margin = mebibyte / 2;
  stack_base = base;
  stack_limit = base - size + margin;
}

}  // namespace

#ifdef _WIN32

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

bool release_idle_stack() { return true; }
bool clear_idle_stack(std::size_t) { return true; }
void prefer_large_pages(void*, void*) {}

// The C library reserves descriptors 0 to 2 whether or not the process has those handles, so no
// file can take them.
void fill_missing_standard_descriptors() {}

std::size_t get_memory_limit() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : SIZE_MAX;
}

FileKind get_file_kind(const char* path) {
  DWORD attributes = GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? FILE_ABSENT
                                                                          : FILE_OTHER;
  }
  constexpr DWORD not_plain =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  return (attributes & not_plain) == 0 ? FILE_PLAIN : FILE_OTHER;
}

bool create_new_file(const char* path) {
  int descriptor = _open(path, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
  return descriptor >= 0 && _close(descriptor) == 0;
}

bool replace_file(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

#else

namespace {

// The part of the stack that ordinary programs stay within.
constexpr std::size_t shallow_size = 2 * mebibyte;

char* large_stack;
std::size_t large_stack_size;

std::size_t get_resource_limit(int resource) {
  rlimit limit{};
  return getrlimit(resource, &limit) == 0 ? limit.rlim_cur : SIZE_MAX;
}

std::size_t read_size(const char* path) {
  std::size_t size = SIZE_MAX;
  if (FILE* file = std::fopen(path, "r")) {
    if (std::fscanf(file, "%zu", &size) != 1) size = SIZE_MAX;
    std::fclose(file);
  }
  return size;
}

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

bool release_idle_stack() {
  if (stack_base - get_stack_pointer() > shallow_size / 2) return false;
  if (large_stack != nullptr) madvise(large_stack, large_stack_size - shallow_size, MADV_DONTNEED);
  return true;
}

bool clear_idle_stack(std::size_t depth) {
  if (stack_base - get_stack_pointer() > shallow_size / 2) return false;
  if (large_stack == nullptr) return true;
  // Below the depth that was seen, frames may have gone further unseen: those pages are given back.
  std::size_t cleared =
      std::min((depth + shallow_size) / shallow_size * shallow_size, large_stack_size);
  char* low = large_stack + (large_stack_size - cleared);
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
  madvise(large_stack, low - large_stack, MADV_DONTNEED);
  return true;
}

void prefer_large_pages(void* start, void* end) {
  auto first = reinterpret_cast<std::uintptr_t>(start) / mebibyte * mebibyte;
  madvise(reinterpret_cast<void*>(first), reinterpret_cast<std::uintptr_t>(end) - first,
          MADV_HUGEPAGE);
}

void fill_missing_standard_descriptors() {
  for (int descriptor = 0; descriptor <= 2; descriptor++) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one, as those below it are taken.
    int filled = open("/dev/null", descriptor == 0 ? O_WRONLY : O_RDONLY);
    if (filled != descriptor && filled != -1) close(filled);
  }
}

std::size_t get_memory_limit() {
  auto physical = static_cast<std::size_t>(sysconf(_SC_PHYS_PAGES) * sysconf(_SC_PAGESIZE));
  return std::min({physical, read_size("/sys/fs/cgroup/memory.max"), get_resource_limit(RLIMIT_AS),
                   get_resource_limit(RLIMIT_DATA)});
}

FileKind get_file_kind(const char* path) {
  struct stat status {};
  if (lstat(path, &status) != 0) return errno == ENOENT ? FILE_ABSENT : FILE_OTHER;
  return S_ISREG(status.st_mode) ? FILE_PLAIN : FILE_OTHER;
}

bool create_new_file(const char* path) {
  int descriptor = open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
  return descriptor >= 0 && close(descriptor) == 0;
}

// The new file takes the old one's permissions, though not its set-user and set-group bits.
bool replace_file(const char* from, const char* to) {
  struct stat status {};
  if (stat(to, &status) == 0) chmod(from, status.st_mode & 0777);
  return std::rename(from, to) == 0;
}

#endif
