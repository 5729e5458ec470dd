#include "c/gc_shim.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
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
void* vesk_malloc_lasting(std::size_t size) { return require_block(std::calloc(1, size)); }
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

// --- The mark stack ---
//
// The collector marks through its own stack of blocks to read. That starts small and grows only
// when it overflows, and each overflow makes the collector go over all that it has marked again,
// which late in a large program's run costs as much as the collection itself. Two things fill it:
// the native stack, and data that nests deeply, such as the code of a procedure whose clauses each
// sit in the place of the one before.
//
// The collector reads the native stack in one go, and every block that a word of it may refer to
// goes onto the mark stack before any of them is marked through. So where the stack is deep, the
// collector reads at once only the frames below the one that called into it: its own, with the
// registers that it saved. The frames above are the program's, which stay as they are while it
// collects, and they are read a piece at a time, each piece's blocks marked through before the next
// piece is read.
constexpr std::size_t deep_stack_size = std::size_t{256} << 10;
constexpr std::ptrdiff_t stack_piece_words = 64;

// The frame that called into the collector, while the collector may run, or 0.
std::uintptr_t collector_caller;

// Names the frame of its scope as the one that calls into the collector.
class CollectorCall {
 public:
  CollectorCall() : outer_caller_(std::exchange(collector_caller, get_stack_pointer())) {}
  ~CollectorCall() { collector_caller = outer_caller_; }
  CollectorCall(const CollectorCall&) = delete;
  CollectorCall& operator=(const CollectorCall&) = delete;

 private:
  std::uintptr_t outer_caller_;
};

// What is left to read of the program's frames in this collection. It lives in the heap, in a kind
// of its own whose marking reads the next piece, so that the collector comes back to it each time.
struct StackPieces {
  GC_word* next;
  GC_word* end;
};
StackPieces* stack_pieces;

// Where the frames that are read in pieces begin, during a collection that reads them so, or 0.
std::uintptr_t first_piece;

void set_collector_stack_bottom(std::uintptr_t bottom) {
  GC_stack_base base{};
  base.mem_base = reinterpret_cast<void*>(bottom);
  GC_set_stackbottom(nullptr, &base);
}

// Reads the next piece, behind the blocks that it refers to, which are marked through first.
GC_ms_entry* mark_stack_piece(GC_word* record, GC_ms_entry* top, GC_ms_entry* limit, GC_word) {
  auto* pieces = reinterpret_cast<StackPieces*>(record);
  GC_word* from = pieces->next;
  if (from >= pieces->end) return top;
  GC_word* to = from + std::min(pieces->end - from, stack_piece_words);
  pieces->next = to;
  if (to != pieces->end) {
    GC_clear_mark_bit(pieces);
    top = GC_mark_and_push(pieces, top, limit, nullptr);
  }
  for (GC_word* word = from; word != to; word++) {
    void* target = reinterpret_cast<void*>(*word);
    if (target < GC_least_plausible_heap_addr || target >= GC_greatest_plausible_heap_addr) {
      continue;
    }
    // As for the collector's own reading of the stack, a frame may refer to any byte of a block.
    if (void* block = GC_base(target)) {
      top = GC_mark_and_push(block, top, limit, reinterpret_cast<void**>(word));
    }
  }
  return top;
}

void make_stack_pieces() {
  unsigned kind =
      GC_new_kind(GC_new_free_list(), GC_MAKE_PROC(GC_new_proc(mark_stack_piece), 0), 0, 1);
  stack_pieces =
      static_cast<StackPieces*>(require_block(GC_generic_malloc(sizeof(StackPieces), kind)));
}

// At the start of a collection: whether the program's frames are to be read in pieces.
void divide_stack() {
  if (collector_caller == 0 || stack_base - collector_caller < deep_stack_size) return;
  first_piece = collector_caller;
  set_collector_stack_bottom(first_piece);
}

// Once the collector has pushed its roots, which it does again after an overflow.
void push_stack_pieces() {
  if (first_piece == 0) return;
  stack_pieces->next = reinterpret_cast<GC_word*>(first_piece);
  stack_pieces->end = reinterpret_cast<GC_word*>(stack_base);
  GC_clear_mark_bit(stack_pieces);
  GC_push_all(&stack_pieces, &stack_pieces + 1);
}

void join_stack() {
  if (std::exchange(first_piece, 0) == 0) return;
  set_collector_stack_bottom(stack_base);
}

// Data that nests deeply needs a mark stack as deep as the nest, whatever is done with the native
// stack. So at start, while the heap is nearly empty and an overflow costs next to nothing, one
// collection overflows the mark stack on purpose until it has room for this many entries.
constexpr std::size_t grown_mark_stack_entries = std::size_t{1} << 16;

// Memory enough that a grown mark stack is a small part of it.
constexpr std::size_t roomy_memory = std::size_t{64} << 20;

// The entries of the collector's first mark stack, as far as is known. Each time the collector
// pushes its roots in the growing collection, it is made to push one entry more than its mark stack
// is expected to hold by then, and the overflow grows the stack before the roots are pushed again.
// Once the pushes have reached `loose_push_limit` and overflowed the stack, it has room for twice
// as many, less one.
constexpr std::size_t first_mark_stack_entries = 4096;
constexpr std::size_t loose_push_limit = grown_mark_stack_entries / 2 + 1;

// Blocks of nothing, pushed again and again: the collector pushes a block each time it finds it
// unmarked. Their kind's descriptor names no word to read, so that each entry is dropped at once,
// and a row of them is pushed in one call, which costs less for each than a call for each.
void* loose_blocks[16];

// How many entries the next push of the growing collection makes, or 0 once there are no more.
std::size_t loose_push_count;

// Whether each push makes all the entries, for a stack whose size is not known, until they fit.
bool pushes_all_again;

// The pushes left to the growing collection, in case the stack cannot grow.
int loose_pushes_left;

// Whether the growing collection has pushed all the entries at once.
bool has_pushed_all;

void push_loose_blocks() {
  if (loose_push_count == 0) return;
  if (loose_pushes_left-- == 0) {
    loose_push_count = 0;
    return;
  }
  for (std::size_t left = loose_push_count; left > 0;) {
    std::size_t row = std::min(left, std::size(loose_blocks));
    for (std::size_t index = 0; index < row; index++) GC_clear_mark_bit(loose_blocks[index]);
    GC_push_all_eager(loose_blocks, loose_blocks + row);
    left -= row;
  }
  if (loose_push_count == loose_push_limit) {
    has_pushed_all = true;
    // Made when the stack was expected to have half the room, they have doubled it.
    if (!pushes_all_again) loose_push_count = 0;
  } else {
    loose_push_count = std::min(2 * loose_push_count - 1, loose_push_limit);
  }
}

void push_runtime_roots_too();

// Whether the collector has pushed all the entries at once, and so has grown its stack for them,
// unless it could not find the memory.
bool overflow_mark_stack(std::size_t first_push_count) {
  loose_push_count = first_push_count;
  pushes_all_again = first_push_count == loose_push_limit;
  loose_pushes_left = 16;
  has_pushed_all = false;
  GC_gcollect();
  loose_push_count = 0;
  return has_pushed_all;
}

void grow_mark_stack() {
  unsigned kind = GC_new_kind(GC_new_free_list(), GC_DS_BITMAP, 0, 1);
  for (void*& block : loose_blocks) block = GC_generic_malloc(granule_size, static_cast<int>(kind));
  // Were the first stack larger than expected, a push would fit in it before the last.
  if (std::ranges::none_of(loose_blocks, [](void* block) { return block == nullptr; }) &&
      !overflow_mark_stack(first_mark_stack_entries + 1)) {
    overflow_mark_stack(loose_push_limit);
  }
  std::ranges::fill(loose_blocks, nullptr);
}

void on_collection_event(GC_EventType event) {
  if (event == GC_EVENT_START) divide_stack();
  if (event == GC_EVENT_MARK_END || event == GC_EVENT_END) join_stack();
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
  CollectorCall call;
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

// The collector keeps a block of many pages off every page that a word it took for a reference
// pointed to while the page was free, lest that word keep the block alive. Where such pages dot the
// heap, a large block may find no stretch clear of them, however much is free. While collections
// are held off, the heap then grows by the block's size each time: one deep proof after another,
// each making its large blocks anew, would take more memory with each. The runtime's references to
// a block point to its start, so in that case only the first page is kept clear, and a false
// reference into the rest may keep the block, as one into any smaller block may.
constexpr std::size_t large_block_size = std::size_t{64} << 10;

bool may_overlap_false_references(std::size_t size) {
  return is_collection_held_off && size >= large_block_size;
}

void* request_scanned(std::size_t size) {
  return may_overlap_false_references(size) ? GC_malloc_ignore_off_page(size) : GC_malloc(size);
}

void* request_pointer_free(std::size_t size) {
  return may_overlap_false_references(size) ? GC_malloc_atomic_ignore_off_page(size)
                                            : GC_malloc_atomic(size);
}

// Memory that is held back. Each failure gives up one block of it, so that the error can be handled
// and the next line read even while the program still holds all the rest.
constexpr std::size_t reserve_block_size = std::size_t{256} << 10;
void* reserve[8];
std::size_t reserve_count;

void replenish_reserve() {
  if (reserve_count == std::size(reserve) || GC_get_free_bytes() < 4 * reserve_block_size) return;
  reserve[reserve_count] = request_pointer_free(reserve_block_size);
  if (is_not_null(reserve[reserve_count])) reserve_count++;
}

// Gives the block that `request` gets from the collector, or null. Once the collector has failed it
// no longer collects before it fails again, whatever has been dropped since, so that is done here.
template <typename Request>
void* obtain(Request request) {
  CollectorCall call;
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
  return obtain([=] { return request_scanned(size); });
}

// The kind of the blocks that are meant to last: scanned whole, as the ordinary ones are, but taken
// from pages that hold no others.
int lasting_kind;

void make_lasting_kind() {
  lasting_kind = static_cast<int>(GC_new_kind(GC_new_free_list(), GC_DS_LENGTH, 1, 1));
}

// With less address space left than this, the collector cannot lay out its first tables, and
// would end the program in words of its own.
void require_room_to_start() {
  constexpr std::size_t least_to_start = std::size_t{1} << 20;
  std::size_t limit = get_memory_limit();
  if (limit - std::min(limit, get_memory_in_use()) >= least_to_start) return;
  std::fputs(out_of_memory_message, stderr);
  std::fputc('\n', stderr);
  std::exit(1);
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
  // The collector's warnings tell of itself, which no user can act on, and some come as it starts:
  // where no /proc is mounted, as in some containers, it says that it found no /proc/stat to count
  // the processors by. So they are off before it starts.
  GC_set_warn_proc(GC_ignore_warn_proc);
  require_room_to_start();
  start_collector_alone();
  GC_set_on_collection_event(on_collection_event);
  GC_set_on_heap_resize(on_heap_resize);
  GC_set_min_bytes_allocd(allocation_between_collections);
  GC_set_free_space_divisor(1);
  // Running out must be an error that we raise, not a signal that the system sends, and the
  // collector needs room for its own tables to recover: its marks, its mark stack and the records
  // of its blocks take an eighth of what the program and its stack leave.
  std::size_t limit = get_memory_limit();
  std::size_t left = limit - std::min(limit, get_memory_in_use());
  GC_set_max_heap_size(std::min(limit / 2, left - left / 8));
  GC_expand_hp(
      std::min(allocation_between_collections + std::size(reserve) * reserve_block_size, left / 2));
  // The runtime's roots push both the stack's pieces and the loose blocks.
  make_stack_pieces();
  make_lasting_kind();
  push_runtime_roots_too();
  // Where memory is short, a mark stack that starts small costs only time.
  if (left >= roomy_memory) grow_mark_stack();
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
  return require_block(obtain([=] { return request_pointer_free(size); }));
}

// Few are made, one at a time, so each is taken from the collector on its own, for some 150
// instructions.
void* vesk_malloc_lasting(std::size_t size) {
  return require_block(obtain([=] { return GC_generic_malloc(size, lasting_kind); }));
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
  void* block = obtain([=] { return request_pointer_free(count * size); });
  return is_null(block) ? nullptr : std::memset(block, 0, count * size);
}

void* vesk_realloc(void* block, std::size_t size) {
  CollectorCall call;
  return GC_realloc(block, size);
}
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
  push_stack_pieces();
  push_loose_blocks();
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
