// The one hash table of the runtime: open addressing with linear probing. The caller hashes and
// compares, so an entry needs no separate key. A zero-filled table is an empty one.
//
// A weak table does not keep its entries alive; its owner drops the dead ones with erase_entries
// during each collection.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "c/gc_shim.h"

enum TableStrength { TABLE_STRONG, TABLE_WEAK };

template <typename Entry, TableStrength strength = TABLE_STRONG>
struct HashTable {
  struct Slot {
    std::uint64_t hash;  // Zero in a free slot.
    Entry entry;
  };

  Slot* slots;
  std::size_t capacity;  // Zero or a power of two.
  std::size_t count;
};

// Spreads the bits of a word. Never zero.
inline std::uint64_t hash_word(std::uint64_t word) {
  word *= 0x9e3779b97f4a7c15;
  return (word ^ word >> 32) | std::uint64_t{1} << 63;
}

inline std::uint64_t hash_identity(const void* object) {
  return hash_word(reinterpret_cast<std::uintptr_t>(object));
}

inline std::uint64_t hash_text(std::string_view text) {
  std::uint64_t hash = text.size();
  for (std::uint64_t word; text.size() >= sizeof word; text.remove_prefix(sizeof word)) {
    std::memcpy(&word, text.data(), sizeof word);
    hash = hash_word(hash ^ word);
  }
  std::uint64_t rest = 0;
  for (unsigned char byte : text) rest = rest << 8 | byte;
  return hash_word(hash_word(hash ^ rest));
}

// The first slot for this hash that is free or whose entry matches.
template <typename Table, typename Predicate>
auto* probe_table(const Table& table, std::uint64_t hash, Predicate matches) {
  for (std::size_t index = hash;; index++) {
    auto* slot = &table.slots[index & (table.capacity - 1)];
    if (slot->hash == 0 || (slot->hash == hash && matches(slot->entry))) return slot;
  }
}

template <typename Table>
void place_slot(Table& table, typename Table::Slot slot) {
  *probe_table(table, slot.hash, [](auto&) { return false; }) = slot;
}

template <typename Entry, TableStrength strength, typename Predicate>
Entry* find_entry(const HashTable<Entry, strength>& table, std::uint64_t hash, Predicate matches) {
  if (table.count == 0) return nullptr;
  auto* slot = probe_table(table, hash, matches);
  return slot->hash == 0 ? nullptr : &slot->entry;
}

// Adds an entry that is not in the table yet. False when there is no memory for it.
template <typename Entry, TableStrength strength>
bool insert_entry(HashTable<Entry, strength>& table, std::uint64_t hash, Entry entry) {
  using Slot = typename HashTable<Entry, strength>::Slot;
  if (3 * (table.count + 1) > 2 * table.capacity) {
    std::size_t capacity = table.capacity == 0 ? 8 : 2 * table.capacity;
    void* block = (strength == TABLE_WEAK ? vesk_calloc_weak : vesk_calloc)(capacity, sizeof(Slot));
    if (block == nullptr) return false;
    auto old = std::exchange(table, {static_cast<Slot*>(block), capacity, table.count});
    for (std::size_t index = 0; index < old.capacity; index++) {
      if (old.slots[index].hash != 0) place_slot(table, old.slots[index]);
    }
    (strength == TABLE_WEAK ? vesk_free_weak : vesk_free)(old.slots);
  }
  place_slot(table, {hash, entry});
  table.count++;
  return true;
}

// Goes through the slots from `first` on, `size` of them or up to a free one, whichever is more.
// Drops the entries that match and moves the others into the gaps that would hide them. Only an
// entry after a gap in the same run of full slots can be hidden, so the others stay where they are:
// the weak tables are swept at every collection, and most of their entries live on.
template <typename Table, typename Predicate>
void erase_from_slots(Table& table, std::size_t first, std::size_t size, Predicate matches) {
  bool is_after_gap = false;
  for (std::size_t step = 0;; step++) {
    auto& slot = table.slots[(first + step) & (table.capacity - 1)];
    if (slot.hash == 0) {
      if (step >= size) return;
      is_after_gap = false;
      continue;
    }
    if (matches(slot.entry)) {
      slot = {};
      table.count--;
      is_after_gap = true;
    } else if (is_after_gap) {
      place_slot(table, std::exchange(slot, {}));
    }
  }
}

template <typename Table, typename Predicate>
void erase_entry(Table& table, std::uint64_t hash, Predicate matches) {
  if (table.count > 0) erase_from_slots(table, hash, 0, matches);
}

template <typename Table, typename Predicate>
void erase_entries(Table& table, Predicate matches) {
  if (table.count == 0) return;
  std::size_t free_index = 0;
  while (table.slots[free_index].hash != 0) free_index++;
  erase_from_slots(table, free_index, table.capacity, matches);
}

template <typename Table, typename Visitor>
void for_each_entry(const Table& table, Visitor visit) {
  for (std::size_t index = 0; index < table.capacity; index++) {
    if (table.slots[index].hash != 0) visit(table.slots[index].entry);
  }
}
