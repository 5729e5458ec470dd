/*
 * Hands out blocks from one arena by moving used_size forward, and later copies that arena and the
 * statics back. The wrapped malloc, calloc and free use it only between enter_arena and
 * leave_arena, and the real heap otherwise. take_snapshot must run once the state to return to is
 * built, before the first restore_snapshot.
 */
#include "snapshot.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstring>

extern "C" {
extern char statics_start[], statics_end[];
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void __real_free(void* block);
}

namespace {

constexpr std::size_t arena_size = 64 << 20;
constexpr std::size_t largest_block = 8 << 20;
constexpr std::size_t gap_size = 16;  // Poisoned, so that the sanitizer sees a block overrun.

char* map_pages(std::size_t size) {
  return static_cast<char*>(
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
}

char* arena;
std::size_t used_size;
thread_local bool is_in_arena;

char* saved_statics;
char* saved_arena;
std::size_t saved_size;

void* allocate_in_arena(std::size_t size) {
  abandon_input_if_overdue();
  if (size > largest_block) return nullptr;
  // Rounded up to a multiple of 16, plus the gap: 20 bytes take 48, and 0 bytes take 16, so even
  // empty blocks have addresses of their own.
  std::size_t room = (size + gap_size - 1) / gap_size * gap_size + gap_size;
  if (room > arena_size - used_size) abandon_input();
  used_size += room;
  char* block = arena + used_size - room;
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  return block;
}

// The sanitizer would object to the gaps, and it watches memcpy.
[[clang::no_sanitize("address", "undefined")]] void copy_unwatched(const char* from,
                                                                   std::size_t size, char* to) {
  using Chunk [[gnu::vector_size(gap_size)]] = char;
  for (std::size_t at = 0; at < size; at += sizeof(Chunk)) {
    *reinterpret_cast<volatile Chunk*>(to + at) = *reinterpret_cast<const Chunk*>(from + at);
  }
}

}  // namespace

extern "C" void* __wrap_malloc(std::size_t size) {
  return is_in_arena ? allocate_in_arena(size) : __real_malloc(size);
}

extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
  if (!is_in_arena) return __real_calloc(count, size);
  // The product lands in size, which memset then uses. Zeroing is needed because a restore leaves
  // old bytes past saved_size.
  void* block = __builtin_mul_overflow(count, size, &size) ? nullptr : allocate_in_arena(size);
  return block == nullptr ? nullptr : std::memset(block, 0, size);
}

extern "C" void __wrap_free(void* block) {
  if (!is_in_arena) __real_free(block);
}

void enter_arena() {
  if (arena == nullptr) {
    arena = map_pages(arena_size);
    ASAN_POISON_MEMORY_REGION(arena, arena_size);
  }
  is_in_arena = true;
}

void leave_arena() { is_in_arena = false; }

void take_snapshot() {
  saved_size = used_size;
  saved_arena = map_pages(saved_size);
  saved_statics = map_pages(statics_end - statics_start);
  copy_unwatched(arena, saved_size, saved_arena);
  // Comes last because the copy takes in saved_size and both saved pointers: made before they were
  // set, it would have the first restore wipe them.
  copy_unwatched(statics_start, statics_end - statics_start, saved_statics);
}

// The variables of this file are among the statics, so used_size goes back with them.
void restore_snapshot() {
  // Must precede the copy of the statics, which winds used_size back and so loses how far the
  // input got.
  ASAN_POISON_MEMORY_REGION(arena + saved_size, used_size - saved_size);
  copy_unwatched(saved_arena, saved_size, arena);
  copy_unwatched(saved_statics, statics_end - statics_start, statics_start);
}
