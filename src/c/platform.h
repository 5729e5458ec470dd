// Everything that differs between Linux and Windows: the name, the native stack, the memory that
// the machine has, the width of sizes, file modes, replacing files and the cheapest non-local
// jump.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
using OmSize = std::int32_t;
inline constexpr const char* operating_system_name = "Windows";
inline constexpr const char* file_read_mode = "rb";
inline constexpr const char* file_write_mode = "wb";
// Without a frame, longjmp restores the registers instead of unwinding call by call.
#define OM_SET_JUMP(buffer) _setjmp(buffer, nullptr)
#else
using OmSize = std::int64_t;
inline constexpr const char* operating_system_name = "Linux";
inline constexpr const char* file_read_mode = "r";
inline constexpr const char* file_write_mode = "w";
// Leaves the signal mask alone, which would cost a system call.
#define OM_SET_JUMP(buffer) _setjmp(buffer)
#endif

// The stack grows down from stack_base. Below stack_limit there is only room to raise an error.
inline std::uintptr_t stack_base;
inline std::uintptr_t stack_limit;

[[gnu::always_inline]] inline std::uintptr_t get_stack_pointer() {
#ifdef __x86_64__
  // The portable way would cost every caller a frame pointer.
  std::uintptr_t pointer;
  asm volatile("mov %%rsp, %0" : "=r"(pointer));
  return pointer;
#else
  return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

// Runs the program on this thread, on the deepest stack to be had, and gives its exit status.
int run_on_large_stack(int (*program)());

// Sets the bounds from the stack that the process was started on. The collector sees only the
// frames of functions that are called later, so the caller itself must hold no objects.
void adopt_process_stack();

// Hands the pages of a past deep recursion back to the system. False while it is still deep.
bool release_idle_stack();

// The same, but the pages down to about `depth` are kept and emptied, for a stack that is likely to
// be that deep again. False while it is still deep.
bool clear_idle_stack(std::size_t depth);

// Advises the system that the memory mapped in this range will be used densely, so that touching it
// need not fault page by page.
void prefer_large_pages(void* start, void* end);

// The bytes of memory that this process may use before the system would refuse or kill it.
std::size_t get_memory_limit();

// Opens the null device on each standard descriptor that the process was started without, so that
// no file opened later takes that number and with it what was meant for the standard stream. The
// stream still fails as a closed one would, for its descriptor is opened the other way round.
void fill_missing_standard_descriptors();

// What a path names, as far as replacing it goes. Only a plain file is replaced by a new one; a
// device, a link or a directory is written in place, or refused by the system.
enum FileKind { FILE_ABSENT, FILE_PLAIN, FILE_OTHER };
FileKind get_file_kind(const char* path);

// Creates the file, which must not exist yet, empty. False when it cannot; errno tells why.
bool create_new_file(const char* path);

// Puts the file `from` in the place of `to` in one step, whether or not `to` exists, with the
// permissions that `to` had.
bool replace_file(const char* from, const char* to);
