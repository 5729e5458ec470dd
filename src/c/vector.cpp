#include "c/vector.h"

#include <algorithm>
#include <limits>

#include "c/exception.h"

namespace {

OmSize check_vector_size(OmInteger size) {
  // No machine has the memory for more, and sizes in bytes cannot overflow below it.
  constexpr OmInteger largest =
      std::min<OmInteger>(std::numeric_limits<OmSize>::max(), OmInteger{1} << 36);
  if (size < 0) throw_om_exception("Vector size should be a non-negative integer");
  if (size > largest) throw_om_exception(out_of_memory_message);
  return static_cast<OmSize>(size);
}

void store_up_to(Vector* vector, OmSize index) {
  auto stored_size = static_cast<OmSize>(std::min<OmInteger>(4 * OmInteger{index}, vector->size));
  auto* objects = allocate_array<OmObject*>(stored_size);
  std::ranges::copy(elements_of(vector), objects);
  set_vector_objects(vector, objects);
  vector->stored_size = stored_size;
}

}  // namespace

OmObject* create_om_vector(OmInteger size) { return create_vector(check_vector_size(size)); }

OmObject* create_sparse_om_vector(OmInteger size) {
  constexpr OmSize first_stored_size = (largest_small_block - sizeof(Vector)) / sizeof(OmObject*);
  OmSize full_size = check_vector_size(size);
  Vector* vector = create_vector(std::min(full_size, first_stored_size));
  set_vector_size(vector, full_size);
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
  if (index >= vector->stored_size) store_up_to(vector, index);
  set_vector_element(vector, index, object);
}
