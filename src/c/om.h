// The object model. Every value is an OmObject*, and the low bits of that reference say how to
// read it, so that the commonest values need no header or no memory at all:
//
//   ...000  a record that starts with its OmType
//   .....1  an integer that fits in 63 bits
//   ...010  a list cell: a Pair of 16 bytes
//   ...100  a decimal of ordinary size (number.h)
//   ...110  no value: the evaluator's mark for a tail call (node.h)
//
// Nothing but the accessors may rely on this. None of them checks the kind of its argument.
#pragma once

#include <cstdint>

#include "c/gc_shim.h"
#include "c/platform.h"

enum OmType : std::uint32_t {
  OM_TYPE_SYMBOL,
  OM_TYPE_STRING,
  OM_TYPE_NUMBER,
  OM_TYPE_BOOLEAN,
  OM_TYPE_FUNCTION,
  OM_TYPE_STREAM,
  OM_TYPE_EXCEPTION,
  OM_TYPE_LIST,
  OM_TYPE_VECTOR,
  OM_TYPE_DICTIONARY,
};

struct alignas(8) OmObject {
  OmType type;
  std::uint32_t stored_count = 0;  // For a vector: how many of its slots have memory.
};

using OmInteger = std::int64_t;

enum OmTag : std::intptr_t {
  OM_TAG_RECORD = 0,
  OM_TAG_INTEGER = 1,
  OM_TAG_PAIR = 2,
  OM_TAG_DECIMAL = 4,
  OM_TAG_JUMP = 6,
  OM_TAG_MASK = 7,
};

// For the few small functions that the speed of everything else rests on.
#define OM_INLINE [[gnu::always_inline]] inline

// Defines get_RECORD_FIELD and set_RECORD_FIELD.
#define OM_FIELD_ACCESSORS(Record, record, field)                                        \
  OM_INLINE auto get_##record##_##field(const Record* record) { return record->field; }  \
  OM_INLINE void set_##record##_##field(Record* record, decltype(Record::field) field) { \
    record->field = field;                                                               \
  }

// Defines is_om_KIND, and get_KIND, which gives the record of an object of that kind.
#define OM_RECORD_KIND(Record, kind, type)                                          \
  OM_INLINE bool is_om_##kind(OmObject* object) { return is_record(object, type); } \
  OM_INLINE Record* get_##kind(OmObject* object) { return static_cast<Record*>(object); }

OM_INLINE bool is_null(const void* reference) { return reference == nullptr; }
OM_INLINE bool is_not_null(const void* reference) { return reference != nullptr; }

OM_INLINE std::intptr_t to_bits(const void* object) {
  return reinterpret_cast<std::intptr_t>(object);
}
OM_INLINE OmObject* from_bits(std::intptr_t bits) { return reinterpret_cast<OmObject*>(bits); }

OM_INLINE bool has_tag(OmObject* object, OmTag tag) {
  return ((reinterpret_cast<std::uintptr_t>(object) - tag) & OM_TAG_MASK) == 0;
}

OM_INLINE bool is_record(OmObject* object, OmType type) {
  return has_tag(object, OM_TAG_RECORD) && object->type == type;
}

OM_INLINE OmType get_om_object_type(OmObject* object) {
  if (has_tag(object, OM_TAG_RECORD)) return object->type;
  return has_tag(object, OM_TAG_PAIR) ? OM_TYPE_LIST : OM_TYPE_NUMBER;
}

OM_INLINE void set_om_object_type(OmObject* object, OmType type) { object->type = type; }

// A zero-filled record of the given type, with room for `extra_size` bytes behind it.
template <typename Record>
OM_INLINE Record* create_om_object(OmType type, std::size_t extra_size = 0) {
  auto* object = static_cast<Record*>(vesk_malloc(sizeof(Record) + extra_size));
  set_om_object_type(object, type);
  return object;
}

// --- Lists ---

struct Pair {
  OmObject* car;
  OmObject* cdr;
};

OM_FIELD_ACCESSORS(Pair, pair, car)
OM_FIELD_ACCESSORS(Pair, pair, cdr)

// The empty list is a record, so that one test of the tag recognises a cell.
extern OmObject empty_list_record;
inline constexpr OmObject* empty_list_object = &empty_list_record;

void initialize_empty_om_list();

OM_INLINE OmObject* get_empty_om_list() { return empty_list_object; }
OM_INLINE bool is_empty_om_list(OmObject* object) { return object == empty_list_object; }
OM_INLINE bool is_non_empty_om_list(OmObject* object) { return has_tag(object, OM_TAG_PAIR); }
OM_INLINE bool is_om_list(OmObject* object) {
  return is_non_empty_om_list(object) || is_empty_om_list(object);
}

OM_INLINE Pair* get_pair(OmObject* cell) {
  return reinterpret_cast<Pair*>(to_bits(cell) - OM_TAG_PAIR);
}

OM_INLINE Pair* create_pair(OmObject* car, OmObject* cdr) { return allocate(Pair{car, cdr}); }

OM_INLINE OmObject* create_om_list(OmObject* car, OmObject* cdr) {
  return from_bits(to_bits(create_pair(car, cdr)) + OM_TAG_PAIR);
}

// A cell like any other, but among those that are meant to last as long as the program, so that a
// long list of them lies in order in memory (vesk_malloc_lasting).
OM_INLINE OmObject* create_lasting_om_list(OmObject* car, OmObject* cdr) {
  auto* pair = new (vesk_malloc_lasting(sizeof(Pair))) Pair{car, cdr};
  return from_bits(to_bits(pair) + OM_TAG_PAIR);
}

// The head and the tail of anything but a cell are the empty list.
OM_INLINE OmObject* get_head_om_list(OmObject* list) {
  return is_non_empty_om_list(list) ? get_pair_car(get_pair(list)) : empty_list_object;
}
OM_INLINE OmObject* get_tail_om_list(OmObject* list) {
  return is_non_empty_om_list(list) ? get_pair_cdr(get_pair(list)) : empty_list_object;
}

// Only for cells that no program has seen yet: lists never change once they are values.
OM_INLINE void set_head_om_list(OmObject* cell, OmObject* car) {
  set_pair_car(get_pair(cell), car);
}
OM_INLINE void set_tail_om_list(OmObject* cell, OmObject* cdr) {
  set_pair_cdr(get_pair(cell), cdr);
}

OmSize get_om_list_size(OmObject* list);
OmObject* get_om_list_element(OmObject* list, OmSize index);
OmObject* reverse_om_list(OmObject* list);

inline OmObject* list_of() { return empty_list_object; }

template <typename... Rest>
OmObject* list_of(OmObject* first, Rest... rest) {
  return create_om_list(first, list_of(rest...));
}

// Lets a range-based for loop visit the heads of a list's cells.
struct ListElements {
  OmObject* rest;

  ListElements begin() const { return *this; }
  std::nullptr_t end() const { return nullptr; }
  bool operator!=(std::nullptr_t) const { return is_non_empty_om_list(rest); }
  OmObject* operator*() const { return get_pair(rest)->car; }
  void operator++() { rest = get_pair(rest)->cdr; }
};

inline ListElements elements_of(OmObject* list) { return {list}; }

// Builds a list from front to back.
struct ListBuilder {
  OmObject* first = empty_list_object;
  OmObject* last = nullptr;
};

// Gives the list built so far, ending in `tail`.
inline OmObject* finish_list(ListBuilder* builder, OmObject* tail = empty_list_object) {
  if (is_null(builder->last)) return builder->first = tail;
  set_tail_om_list(builder->last, tail);
  return builder->first;
}

inline void append_element(ListBuilder* builder, OmObject* element) {
  OmObject* cell = list_of(element);
  finish_list(builder, cell);
  builder->last = cell;
}
