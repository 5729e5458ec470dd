#include "c/gc_shim.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "c/assertion.h"
#include "c/exception.h"
#include "c/platform.h"

#ifndef VESK_PROCESS_HEAP
#include <gc/gc.h>
#include <gc/gc_inline.h>
#include <gc/gc_mark.h>
#endif

namespace {

void* require_block(void* block) {
  if (is_null(block)) throw_om_exception(out_of_memory_message);
  return block;
}

}  // namespace

#ifdef VESK_PROCESS_HEAP

#ifdef VESK_SANITIZE
// Nothing is reclaimed on purpose, a refused request is an error of the language, and the depth
// checks need every frame on the real stack.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:allocator_may_return_null=1:detect_stack_use_after_return=0";
}
#endif

void vesk_gc_init() {}
void vesk_register_offset(std::size_t) {}
void* vesk_malloc_slowly(std::size_t size) { return require_block(std::calloc(1, size)); }
void* vesk_malloc_pointer_free(std::size_t size) { return require_block(std::malloc(size)); }
void* vesk_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
void* vesk_calloc_weak(std::size_t count, std::size_t size) { return std::calloc(count, size); }
void* vesk_realloc(void* block, std::size_t size) { return std::realloc(block, size); }
void vesk_free(void* block) { std::free(block); }
void vesk_free_weak(void* block) { std::free(block); }
void vesk_set_weak_sweep(void (*)()) {}
bool vesk_is_reachable(const void*) { return true; }
void vesk_see_stack(void* const* const*, const std::size_t*) {}
void vesk_mark_first(void* const* const*, const std::size_t*) {}
void vesk_set_finalizer(void*, void (*)(void*, void*)) {}
void vesk_collect() {}
void vesk_forget_deep_frames() {}

#else

namespace {

// At least this much is allocated between two collections: enough to make them rare, little
// enough for the blocks to be still in the processor's cache when they are used again.
constexpr std::size_t allocation_between_collections = std::size_t{8} << 20;

void (*weak_sweep)();

// Whether collections are held off, for the reason given at pace_collections. The collector counts
// its disabling calls, and only pace_collections and collect make them, each paired with the call
// that undoes it: the collector is disabled exactly while this is true.
bool is_collection_held_off;

void on_collection_event(GC_EventType event) {
  if (event == GC_EVENT_RECLAIM_START && weak_sweep != nullptr) weak_sweep();
}

void on_heap_resize(GC_word) {
  prefer_large_pages(GC_least_plausible_heap_addr, GC_greatest_plausible_heap_addr);
}

bool overflows(std::size_t count, std::size_t size) { return size != 0 && SIZE_MAX / size < count; }

// Debian's collector is built for threads. It would start some to mark with, and it installs
// signal handlers to stop the others with. This program has one thread and wants neither.
void start_collector_alone() {
#ifdef GC_THREADS
  GC_set_markers_count(1);
  GC_init();
  std::signal(GC_get_suspend_signal(), SIG_DFL);
  std::signal(GC_get_thr_restart_signal(), SIG_DFL);
#else
  GC_init();
#endif
}

// The deepest that the stack has been since its idle part was last given back.
std::size_t deepest_stack_depth;

// Whether a deep computation has ended since the last collection that a new one began with.
bool has_deep_computation_ended;

// Frames that a deep computation left behind still hold its references, and new frames over them
// leave most of those in place, which would keep all of that computation's data alive. Once the
// stack is shallow again, its idle part is emptied.
void forget_deep_frames(std::size_t stack_depth) {
  constexpr std::size_t deep_stack_size = std::size_t{32} << 20;
  deepest_stack_depth = std::max(deepest_stack_depth, stack_depth);
  if (deepest_stack_depth > deep_stack_size && clear_idle_stack(deepest_stack_depth)) {
    deepest_stack_depth = 0;
    has_deep_computation_ended = true;
  }
}

// The collector's own rule waits for about twice the pointers that it found. A program that builds
// large data, such as a compiler with a long definition, would then collect again and again while
// it keeps most of what it made, and each collection goes over all of that. So where the blocks in
// use grew by more than half of what was allocated since the collection before, the next waits for
// twice that much: a collection that finds little to drop costs as much as one that finds much.
// Where they did not, the collector's rule holds, so memory stays within a multiple of what a
// program keeps.
void follow_growth() {
  static GC_word last_collection;
  static std::size_t in_use_after_last, allocated_before_last;
  if (GC_get_gc_no() == last_collection) return;
  last_collection = GC_get_gc_no();
  std::size_t since = GC_get_bytes_since_gc();
  std::size_t in_use = GC_get_heap_size() - GC_get_free_bytes();
  in_use -= std::min(in_use, since);
  std::size_t allocated_before = GC_get_total_bytes() - since;
  std::size_t allocated = allocated_before - allocated_before_last;
  bool is_growing = in_use > in_use_after_last + allocated / 2;
  GC_set_min_bytes_allocd(is_growing ? std::max(allocation_between_collections, 2 * allocated)
                                     : allocation_between_collections);
  in_use_after_last = in_use;
  allocated_before_last = allocated_before;
}

// A collection scans the whole stack, and whatever that holds, which a deep proof makes large and
// keeps alive. So the collector's own timing is followed only once as much has been allocated as
// twice the stack, and a deep stack costs no more for each byte allocated than a shallow one.
void pace_collections() {
  OM_ASSERT((GC_is_disabled() != 0) == is_collection_held_off);
  follow_growth();
  std::size_t stack_depth = stack_base - get_stack_pointer();
  forget_deep_frames(stack_depth);
  // The collector waits that long anyway.
  if (!is_collection_held_off && 2 * stack_depth <= allocation_between_collections) return;
  bool holds_off = GC_get_bytes_since_gc() < 2 * stack_depth;
  if (holds_off == is_collection_held_off) return;
  is_collection_held_off = holds_off;
  if (holds_off) {
    GC_disable();
  } else {
    GC_enable();
  }
}

void collect() {
  if (is_collection_held_off) GC_enable();
  OM_ASSERT(GC_is_disabled() == 0);
  GC_gcollect();
  if (is_collection_held_off) GC_disable();
}

// A build for finding objects that the collector cannot see collects all the time.
void collect_if_stressed() {
#ifdef VESK_COLLECT_EVERY
  static unsigned requests;
  if (++requests % VESK_COLLECT_EVERY == 0) collect();
#endif
}

// Memory that is held back. Each failure gives up one block of it, so that the error can be handled
// and the next line read even while the program still holds all the rest.
constexpr std::size_t reserve_block_size = std::size_t{256} << 10;
void* reserve[8];
std::size_t reserve_count;

void replenish_reserve() {
  if (reserve_count == std::size(reserve) || GC_get_free_bytes() < 4 * reserve_block_size) return;
  reserve[reserve_count] = GC_malloc_atomic(reserve_block_size);
  if (is_not_null(reserve[reserve_count])) reserve_count++;
}

// Gives the block that `request` gets from the collector, or null. Once the collector has failed it
// no longer collects before it fails again, whatever has been dropped since, so that is done here.
template <typename Request>
void* obtain(Request request) {
  collect_if_stressed();
  pace_collections();
  replenish_reserve();
  if (void* block = request()) return block;
  collect();
  if (void* block = request()) return block;
  if (reserve_count > 0) GC_free(std::exchange(reserve[--reserve_count], nullptr));
  return nullptr;
}

void* obtain_scanned(std::size_t size) {
  return obtain([=] { return GC_malloc(size); });
}

}  // namespace

void vesk_gc_init() {
  // Were any address inside a block a reference, each block would need a byte of padding, and a
  // list cell would take twice the room.
  GC_set_all_interior_pointers(0);
  GC_set_dont_precollect(1);
  GC_stack_base base{};
  base.mem_base = reinterpret_cast<void*>(stack_base);
  GC_set_stackbottom(nullptr, &base);
  start_collector_alone();
  GC_set_warn_proc(GC_ignore_warn_proc);
  GC_set_on_collection_event(on_collection_event);
  GC_set_on_heap_resize(on_heap_resize);
  GC_set_min_bytes_allocd(allocation_between_collections);
  GC_set_free_space_divisor(1);
  // Running out must be an error that we raise, not a signal that the system sends, and the
  // collector needs room for its own tables to recover.
  GC_set_max_heap_size(get_memory_limit() / 2);
  GC_expand_hp(allocation_between_collections + std::size(reserve) * reserve_block_size);
}

void vesk_register_offset(std::size_t offset) { GC_register_displacement(offset); }

// The collections that the deep computation allowed may all have come while it held its data, and
// the collector then waits for as much again before it looks: the next computation would take all
// new memory. So one starts with a collection.
void vesk_forget_deep_frames() {
  forget_deep_frames(stack_base - get_stack_pointer());
  if (std::exchange(has_deep_computation_ended, false)) collect();
}

void* vesk_malloc_slowly(std::size_t size) {
#ifdef VESK_COLLECT_EVERY
  // The lists of free blocks stay empty, so that a collection can come at any allocation.
  return require_block(obtain_scanned(size));
#endif
  if (size == 0 || size > largest_small_block) return require_block(obtain_scanned(size));
  std::size_t granules = (size + granule_size - 1) / granule_size;
  require_block(obtain([=] {
    GC_generic_malloc_many(granules * granule_size, GC_I_NORMAL, &free_blocks[granules]);
    return free_blocks[granules];
  }));
  return vesk_malloc(size);
}

void* vesk_malloc_pointer_free(std::size_t size) {
  return require_block(obtain([=] { return GC_malloc_atomic(size); }));
}

void* vesk_calloc(std::size_t count, std::size_t size) {
  return overflows(count, size) ? nullptr : obtain_scanned(count * size);
}

// A weak array holds no references that the collector should follow, so it is pointer-free. It is
// still taken from the collector's heap, whose limit leaves room for the collector's own records:
// the symbol and string tables grow with the program's data, and from outside the heap they could
// take the memory that the collector needs to hand out the blocks that it has free.
void* vesk_calloc_weak(std::size_t count, std::size_t size) {
  if (overflows(count, size)) return nullptr;
  void* block = obtain([=] { return GC_malloc_atomic(count * size); });
  return is_null(block) ? nullptr : std::memset(block, 0, count * size);
}

void* vesk_realloc(void* block, std::size_t size) { return GC_realloc(block, size); }
void vesk_free(void*) {}
void vesk_free_weak(void* block) { GC_free(block); }

void vesk_set_weak_sweep(void (*sweep)()) { weak_sweep = sweep; }

namespace {

void* const* const* seen_stack_words;
const std::size_t* seen_stack_height;
void* const* const* first_words;
const std::size_t* first_count;
GC_push_other_roots_proc push_collector_roots;

// The collector pushes these roots after its own, and so marks from them first.
void push_runtime_roots() {
  if (push_collector_roots != nullptr) push_collector_roots();
  if (seen_stack_words != nullptr && *seen_stack_height != 0) {
    void* const* words = *seen_stack_words;
    GC_push_all_eager(const_cast<void**>(words), const_cast<void**>(words + *seen_stack_height));
  }
  if (first_words != nullptr && *first_count != 0) {
    GC_push_all(const_cast<void**>(*first_words), const_cast<void**>(*first_words + *first_count));
  }
}

void push_runtime_roots_too() {
  if (GC_get_push_other_roots() == push_runtime_roots) return;
  push_collector_roots = GC_get_push_other_roots();
  GC_set_push_other_roots(push_runtime_roots);
}

}  // namespace

void vesk_see_stack(void* const* const* words, const std::size_t* height) {
  seen_stack_words = words;
  seen_stack_height = height;
  push_runtime_roots_too();
}

void vesk_mark_first(void* const* const* words, const std::size_t* count) {
  first_words = words;
  first_count = count;
  push_runtime_roots_too();
}

bool vesk_is_reachable(const void* block) { return GC_is_marked(block) != 0; }

void vesk_set_finalizer(void* block, void (*finalize)(void*, void*)) {
  GC_register_finalizer_no_order(block, finalize, nullptr, nullptr, nullptr);
}

void vesk_collect() {
  collect();
  GC_invoke_finalizers();
}

#endif
