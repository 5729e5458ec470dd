// Everything that differs between Linux and Windows but files (file_system.h): the name, the
// native stack, the memory that the machine has, the width of sizes, file modes, the program's own
// descriptors, interruptions and the cheapest non-local jump.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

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

// Setting a jump fills only part of its buffer, and the rest holds whatever the stack held there
// before: on Linux, the room for a signal mask, which the jump neither saves nor restores. A trap
// may stay set for as long as a file loads, and the collector reads its frame all that time, so a
// stale reference there would keep what it points to, such as the rest of the file's bytes. This
// clears that rest.
inline void clear_unset_jump_room(std::jmp_buf buffer) {
#ifdef __GLIBC__
  // Sixteen stores take less than the start of a string instruction.
#pragma GCC unroll 16
  for (unsigned long& word : buffer->__saved_mask.__val) word = 0;
#else
  std::memset(buffer, 0, sizeof(std::jmp_buf));
#endif
}

// The next byte of a file, or EOF. The program has one thread, so no lock guards a file.
[[gnu::always_inline]] inline int get_file_byte(std::FILE* file) {
#ifdef _WIN32
  return _getc_nolock(file);
#else
  return getc_unlocked(file);
#endif
}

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

// Whether the address lies on the stack above the running code: in a frame that it was called from,
// or in one that has returned, if the running code is deeper than that one was. It tells apart only
// an address on the stack above from one below or off the stack.
[[gnu::always_inline]] inline bool is_above_on_stack(const void* address) {
  auto at = reinterpret_cast<std::uintptr_t>(address);
  return get_stack_pointer() < at && at < stack_base;
}

// Runs the program on this thread, on the deepest stack to be had, and gives its exit status.
int run_on_large_stack(int (*program)());

// Sets the bounds from the stack that the process was started on. The collector sees only the
// frames of functions that are called later, so the caller itself must hold no objects.
void adopt_process_stack();

// The memory that the stack may grow into can also hold, from its far end up, a second stack that
// grows towards it. Gives the far end, or null where there is no such memory to share.
char* get_stack_far_end();

// Keeps the stack out of the first `bytes` from the far end, more or fewer than before, and gives
// the pages of those that it no longer keeps back to the system. False where the stack is too deep
// for that.
bool set_stack_floor(std::size_t bytes);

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

// The bytes of that limit that the process has taken already, for its program, its libraries and
// its stack among them. Zero where the limit does not count them.
std::size_t get_memory_in_use();

#ifndef _WIN32
// The least limit on memory that the control groups of this process set, in either version of
// them, or SIZE_MAX. The files are read below `root`, which is empty for the system's own.
std::size_t get_control_group_memory_limit(const std::string& root);
#endif

// Opens the null device on each standard descriptor that the process was started without, so that
// no file opened later takes that number and with it what was meant for the standard stream. The
// stream still fails as a closed one would, for its descriptor is opened the other way round.
void fill_missing_standard_descriptors();

// A new stream for writing on through the descriptor of this program's that the path leads to, as
// /dev/stdout leads to /proc/self/fd/1, after what the program has written there so far. Null where
// the path leads to none that takes writing; the file is then opened by its name.
FILE* open_own_descriptor(const char* path);

// --- Interruptions ---

// Once a cleanup is set, an interruption runs it and then ends the program as it would have. On
// Linux that is any signal whose default action ends the program, where nothing else was asked of
// it; on Windows, Ctrl-C, Ctrl-Break or the closing of the console. The cleanup must be safe in a
// signal handler. Holding interruptions puts one off until the release, but for a fault, such as
// SIGSEGV, which cannot wait.
void set_interruption_cleanup(void (*cleanup)());
void hold_interruptions();
void release_interruptions();

// Makes a write past the limit on the size of a file fail, as on a full disk, so that the stream
// reports it, where the system would otherwise end the program. Called at start-up.
void let_writes_fail_past_size_limit();
