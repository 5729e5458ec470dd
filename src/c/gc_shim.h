// The memory layer: the only source of memory in the runtime. It is bound to the conservative
// collector, or, with VESK_PROCESS_HEAP, to the C heap, where nothing is reclaimed and the
// sanitizers can watch every block.
//
// The collector sees the stack, the globals and the blocks of vesk_malloc. An object that is held
// only from elsewhere, such as a standard container, is lost.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

void vesk_gc_init();

// Lets a reference that points `offset` bytes into a block keep that block alive.
void vesk_register_offset(std::size_t offset);

// A block that holds no references and is not cleared. Raises "Out of memory".
[[gnu::malloc, gnu::returns_nonnull]] void* vesk_malloc_pointer_free(std::size_t size);

// A zero-filled block for data that is meant to stay as long as the program runs, such as the
// cells of a list that only ever grows; it is reclaimed like any other once nothing refers to it.
// Such blocks fill pages of their own in the order that they are made, so that a collection follows
// a long list of them through memory in order, and not from one cache miss to the next among the
// short-lived blocks that were made with each. Raises "Out of memory".
[[gnu::malloc, gnu::returns_nonnull]] void* vesk_malloc_lasting(std::size_t size);

// Zero-filled arrays for the hash tables; null when there is no memory. What a weak array refers
// to is not kept alive by it, and the array itself lives only while a reference that the collector
// sees holds its start.
void* vesk_calloc(std::size_t count, std::size_t size);
void* vesk_calloc_weak(std::size_t count, std::size_t size);
void* vesk_realloc(void* block, std::size_t size);
void vesk_free(void* block);
void vesk_free_weak(void* block);

// `sweep` runs in every collection, once it is known what lives, and must not allocate. It asks
// vesk_is_reachable about the blocks that it refers to weakly.
void vesk_set_weak_sweep(void (*sweep)());
bool vesk_is_reachable(const void* block);

// Shows the collector a stack of words besides the native one: the first `*height` words from
// `*words`, and not those above, which need no emptying when the stack shrinks.
void vesk_see_stack(void* const* const* words, const std::size_t* height);
// Shows the collector the first `*count` references from `*words`, which each collection marks
// from before the other roots.
void vesk_mark_first(void* const* const* words, const std::size_t* count);

// Calls `finalize` on the block some time after the last reference to it is gone.
void vesk_set_finalizer(void* block, void (*finalize)(void* block, void* unused));

// Collects now and runs the finalizers that are due.
void vesk_collect();

// Where a new computation starts, which may go as deep as the last: if that one was deep and the
// stack is shallow again, the frames that it left are emptied now. A frame over them would show
// the collector what it leaves unwritten, and so keep the last computation's data alive.
void vesk_forget_deep_frames();

// Small blocks are taken in line from one list of free blocks for each size.
inline constexpr std::size_t granule_size = 16;
inline constexpr std::size_t largest_small_block = 256;
inline void* free_blocks[largest_small_block / granule_size + 1];

[[gnu::malloc, gnu::returns_nonnull]] void* vesk_malloc_slowly(std::size_t size);

// A zero-filled block. Raises "Out of memory".
[[gnu::always_inline]] inline void* vesk_malloc(std::size_t size) {
  if (size > largest_small_block) return vesk_malloc_slowly(size);
  void*& first = free_blocks[(size + granule_size - 1) / granule_size];
  void* block = first;
  if (block == nullptr) [[unlikely]] {
    return vesk_malloc_slowly(size);
  }
  first = std::exchange(*static_cast<void**>(block), nullptr);
  return block;
}

// A copy of the record in collected memory, with room for `extra_size` bytes behind it.
template <typename Record>
[[gnu::always_inline]] inline Record* allocate(const Record& record, std::size_t extra_size = 0) {
  return new (vesk_malloc(sizeof(Record) + extra_size)) Record(record);
}

template <typename Element>
Element* allocate_array(std::size_t count) {
  return static_cast<Element*>(vesk_malloc(count * sizeof(Element)));
}

// The elements that were allocated behind a record.
template <typename Element, typename Record>
[[gnu::always_inline]] inline Element* get_trailing(Record* record) {
  return reinterpret_cast<Element*>(record + 1);
}
