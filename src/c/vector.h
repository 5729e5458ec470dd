// Vectors: the language's absvectors, and the arguments of a native function.
#pragma once

#include <span>

#include "c/om.h"
#include "c/symbol_pool.h"

// A vector's slots follow its record, and then it stores them all: its size is its stored_count.
// A sparse one has only its first slots stored, and keeps its size where the slots would start.
// The slots that it stores follow that at first, and move elsewhere once it needs more.
struct Vector : OmObject {
  OmObject** objects;  // Null in a slot that was never set.
};

OM_RECORD_KIND(Vector, vector, OM_TYPE_VECTOR)
OM_FIELD_ACCESSORS(Vector, vector, objects)

// The slots that have memory.
OM_INLINE OmSize get_vector_stored_size(const Vector* vector) {
  return static_cast<OmSize>(vector->stored_count);
}

OM_INLINE OmSize* get_sparse_size(const Vector* vector) {
  return get_trailing<OmSize>(const_cast<Vector*>(vector));
}

OM_INLINE bool is_sparse_vector(const Vector* vector) {
  return get_vector_objects(vector) != get_trailing<OmObject*>(const_cast<Vector*>(vector));
}

OM_INLINE OmSize get_vector_size(const Vector* vector) {
  return is_sparse_vector(vector) ? *get_sparse_size(vector) : get_vector_stored_size(vector);
}

OM_INLINE OmSize get_om_vector_size(OmObject* vector) {
  return get_vector_size(get_vector(vector));
}

// Stored in full. The size must be one that create_om_vector accepts in full.
OM_INLINE Vector* create_vector(OmSize size) {
  auto* vector = create_om_object<Vector>(OM_TYPE_VECTOR, size * sizeof(OmObject*));
  vector->stored_count = static_cast<std::uint32_t>(size);
  set_vector_objects(vector, get_trailing<OmObject*>(vector));
  return vector;
}

// These two raise when the size is negative or beyond all memory. A sparse vector takes memory
// only up to the highest slot that has been set.
OmObject* create_om_vector(OmInteger size);
OmObject* create_sparse_om_vector(OmInteger size);

// A vector over the caller's own array, valid for as long as that is.
struct VectorView : Vector {
  OmSize size;
};

OM_INLINE VectorView view_as_vector(OmObject** objects, OmSize size) {
  return {{{OM_TYPE_VECTOR, static_cast<std::uint32_t>(size)}, objects}, size};
}

// Null, not an empty vector, stands for no arguments and for no parameters.
OM_INLINE OmSize count_elements(const Vector* vector) {
  return is_null(vector) ? 0 : get_vector_size(vector);
}

inline std::span<OmObject*> elements_of(const Vector* vector) {
  if (is_null(vector)) return {};
  return {get_vector_objects(vector), static_cast<std::size_t>(get_vector_stored_size(vector))};
}

Vector* om_list_to_vector(OmObject* list);

// For slots that are known to be stored.
OM_INLINE OmObject* get_vector_element(const Vector* vector, OmSize index) {
  return get_vector_objects(vector)[index];
}
OM_INLINE void set_vector_element(Vector* vector, OmSize index, OmObject* object) {
  get_vector_objects(vector)[index] = object;
}

// Any slot within the size, as a program sees it: one that was never set holds vesk.fail!.
OM_INLINE OmObject* read_vector_slot(const Vector* vector, OmSize index) {
  OmObject* object =
      index < get_vector_stored_size(vector) ? get_vector_element(vector, index) : nullptr;
  return is_null(object) ? get_vesk_fail_symbol_object() : object;
}
void write_vector_slot(Vector* vector, OmSize index, OmObject* object);
