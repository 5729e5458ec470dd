#include "c/vector.h"

#include <algorithm>
#include <limits>

#include "c/exception.h"

namespace {

// The most slots that a vector can store.
constexpr OmInteger largest_stored_size = std::numeric_limits<std::uint32_t>::max();

OmSize check_vector_size(OmInteger size) {
  // No machine has the memory for more, and sizes in bytes cannot overflow below it.
  constexpr OmInteger largest =
      std::min<OmInteger>(std::numeric_limits<OmSize>::max(), OmInteger{1} << 36);
  if (size < 0) throw_om_exception("Vector size should be a non-negative integer");
  if (size > largest) throw_om_exception(out_of_memory_message);
  return static_cast<OmSize>(size);
}

void store_up_to(Vector* vector, OmSize index) {
  if (index >= largest_stored_size) throw_om_exception(out_of_memory_message);
  OmInteger stored_size =
      std::min({4 * OmInteger{index}, OmInteger{*get_sparse_size(vector)}, largest_stored_size});
  auto* objects = allocate_array<OmObject*>(stored_size);
  std::ranges::copy(elements_of(vector), objects);
  set_vector_objects(vector, objects);
  vector->stored_count = static_cast<std::uint32_t>(stored_size);
}

}  // namespace

OmObject* create_om_vector(OmInteger size) {
  OmSize full_size = check_vector_size(size);
  return full_size > largest_stored_size ? create_sparse_om_vector(size) : create_vector(full_size);
}

OmObject* create_sparse_om_vector(OmInteger size) {
  // The size takes a whole word, so that the slots after it stay where the collector looks.
  constexpr std::size_t size_word = sizeof(OmObject*);
  static_assert(sizeof(OmSize) <= size_word);
  constexpr OmSize first_stored_size =
      (largest_small_block - sizeof(Vector) - size_word) / sizeof(OmObject*);
  OmSize full_size = check_vector_size(size);
  // One that stores all its slots from the start is an ordinary vector.
  if (full_size <= first_stored_size) return create_vector(full_size);
  auto* vector =
      create_om_object<Vector>(OM_TYPE_VECTOR, size_word + first_stored_size * sizeof(OmObject*));
  *get_sparse_size(vector) = full_size;
  set_vector_objects(vector, get_trailing<OmObject*>(vector) + 1);
  vector->stored_count = first_stored_size;
  return vector;
}

Vector* om_list_to_vector(OmObject* list) {
  if (!is_non_empty_om_list(list)) return nullptr;
  Vector* vector = create_vector(get_om_list_size(list));
  OmSize index = 0;
  for (OmObject* element : elements_of(list)) set_vector_element(vector, index++, element);
  return vector;
}

void write_vector_slot(Vector* vector, OmSize index, OmObject* object) {
  if (index >= get_vector_stored_size(vector)) store_up_to(vector, index);
  set_vector_element(vector, index, object);
}
