/*
 * Turns the primitive tables into native functions and registers them, and holds the operations
 * that are not in line. Each table is expanded twice, once to define a function for each row and
 * once to register it, so a row needs no other entry here. Vector access comes here when the
 * in-line test for a stored slot fails, and is then checked in full: the vector first, then the
 * index.
 */
#include "c/primitive.h"

#include "c/evaluator.h"

namespace {

OmSize check_index(OmObject* vector, OmObject* index) {
  if (!is_om_number_l(index)) throw_om_exception("Vector index should be a number object");
  // The range is tested before the cast to OmSize, so a negative position never reaches it. For a
  // size of 3, positions 0 to 2 pass.
  OmInteger position = get_om_number_number_l(index);
  if (position < 0 || position >= get_om_vector_size(vector)) {
    throw_om_exception("Vector index is out of bound");
  }
  return static_cast<OmSize>(position);
}

OM_PRIMITIVES(OM_DEFINE_PRIMITIVE)

#define OM_DEFINE_STREAM_PRIMITIVE(native, name, operation) \
  OM_DEFINE_NATIVE_FUNCTION(native, operation)
OM_STREAM_PRIMITIVES(OM_DEFINE_STREAM_PRIMITIVE)

void register_t19_stream_primitives() {
#define OM_REGISTER_STREAM_PRIMITIVE(native, name, operation) \
  install_operation<operation>(get_or_create_symbol_by_name_c(name), native);
  OM_STREAM_PRIMITIVES(OM_REGISTER_STREAM_PRIMITIVE)
}

}  // namespace

OmObject* om_eval(OmObject* form) {
  // The form sees the global environments alone, not the local variables of its caller.
  return eval_om_object(form, get_global_function_environment(), get_global_variable_environment());
}

OmObject* om_str(OmObject* object) {
  if (is_om_symbol(object)) return get_om_symbol_name(object);
  if (is_om_string(object) || is_om_number(object) || is_om_boolean(object) ||
      is_om_function(object) || is_om_stream(object)) {
    return create_om_string_with_intern(om_object_to_string(object));
  }
  throw_om_exception("Parameter is not an atom, closure, or stream");
}

OmObject* om_simple_error(OmObject* message) {
  throw_om_exception(is_om_string(message) ? get_string(message) : "Parameter should be a string");
}

OmObject* om_error_to_string(OmObject* exception) {
  if (!is_om_exception(exception)) throw_om_exception("Parameter is not an exception object");
  return create_om_string_with_intern(get_om_exception_error_message(exception));
}

OmObject* om_write_byte(OmObject* byte, OmObject* stream) {
  // The primitive takes the byte first, the stream operation the stream first.
  return write_om_stream_byte(stream, byte);
}

OmObject* get_unstored_slot(OmObject* vector, OmObject* index) {
  if (!is_om_vector(vector)) {
    throw_om_exception("Failed to get an element from a non-vector object");
  }
  return read_vector_slot(get_vector(vector), check_index(vector, index));
}

OmObject* set_unstored_slot(OmObject* vector, OmObject* index, OmObject* value) {
  if (!is_om_vector(vector)) throw_om_exception("Failed to set an element to a non-vector object");
  write_vector_slot(get_vector(vector), check_index(vector, index), value);
  return vector;
}

void register_primitive_om_functions() {
  register_t19_stream_primitives();
  OM_PRIMITIVES(OM_REGISTER_PRIMITIVE)
}
