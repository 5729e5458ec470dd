// The primitives: what Omnel can do without any definition. Each row of a table gives a primitive's
// spelled-out name, its name, and the operation that it is. The evaluator and the generator of the
// native kernel both work from these tables, which is why the small operations are in line here.
#pragma once

#include "c/exception.h"
#include "c/number.h"
#include "c/object.h"
#include "c/operation.h"
#include "c/stream.h"
#include "c/string.h"
#include "c/system.h"
#include "c/variable.h"
#include "c/vector.h"

OmObject* om_eval(OmObject* form);
OmObject* om_str(OmObject* object);
// Typed as if it returned an object, so that it fits a table row like the others, though it never
// returns.
[[noreturn]] OmObject* om_simple_error(OmObject* message);
OmObject* om_error_to_string(OmObject* exception);
OmObject* om_write_byte(OmObject* byte, OmObject* stream);

// The second argument is ignored: the value comes back unchanged and unchecked.
inline OmObject* om_type(OmObject* value, OmObject*) { return value; }

OM_INLINE OmObject* om_hd(OmObject* list) {
  if (!is_om_list(list)) throw_wrong_kind("hd", "a list");
  return get_head_om_list(list);
}

OM_INLINE OmObject* om_tl(OmObject* list) {
  if (!is_om_list(list)) throw_wrong_kind("tl", "a list");
  return get_tail_om_list(list);
}

// A count of 0 to 4 takes create_vector, any other create_om_vector: 3 goes to the first, 5 and -1
// to the second. A negative count is thus not refused here but passed on.
OM_INLINE OmObject* om_absvector(OmObject* size) {
  if (!is_om_number_l(size)) throw_wrong_kind("absvector", "an integer");
  OmInteger count = get_om_number_number_l(size);
  // Tuples and Prolog variables are made in line.
  return count >= 0 && count <= 4 ? create_vector(count) : create_om_vector(count);
}

// True where the slot can be used in place, without a further check. The order matters: the stored
// size is read only from a value known to be a vector, and the index only from a small integer.
// One unsigned comparison covers both bounds, since a negative index turns into a huge number:
// with 4 stored slots, 0 to 3 pass, while 4 and -1 fail.
OM_INLINE bool is_stored_slot(OmObject* vector, OmObject* index) {
  return is_om_vector(vector) && is_small_integer(index) &&
         static_cast<std::uint64_t>(get_small_integer(index)) <
             static_cast<std::uint64_t>(get_vector_stored_size(get_vector(vector)));
}

// Called where is_stored_slot says no, which is not yet an error: an index may lie past the stored
// slots but within the vector's size. These two tell the cases apart, out of line, which keeps the
// common path of their callers short.
[[gnu::cold]] OmObject* get_unstored_slot(OmObject* vector, OmObject* index);
[[gnu::cold]] OmObject* set_unstored_slot(OmObject* vector, OmObject* index, OmObject* value);

OM_INLINE OmObject* om_get_address(OmObject* vector, OmObject* index) {
  if (!is_stored_slot(vector, index)) return get_unstored_slot(vector, index);
  OmObject* object = get_vector_element(get_vector(vector), get_small_integer(index));
  // A null element is read as the fail symbol, so that null does not get out as an object.
  return is_null(object) ? get_vesk_fail_symbol_object() : object;
}

// Writes into the vector itself and returns that same object on both paths, not a changed copy.
OM_INLINE OmObject* om_set_address(OmObject* vector, OmObject* index, OmObject* value) {
  if (!is_stored_slot(vector, index)) return set_unstored_slot(vector, index, value);
  set_vector_element(get_vector(vector), get_small_integer(index), value);
  return vector;
}

// These rows give the native function's whole name.
#define OM_STREAM_PRIMITIVES(X)                                             \
  X(primitive_eval_om_t19, "eval-om", om_eval)                              \
  X(primitive_char_stoutput_p, "vesk.char-stoutput?", is_std_output_stream) \
  X(primitive_char_stinput_p, "vesk.char-stinput?", is_std_input_stream)    \
  X(primitive_write_string_s, "vesk.write-string", write_om_stream_string)  \
  X(primitive_read_unit_string_s, "vesk.read-unit-string", read_om_stream_unit_string)

// A user of the table passes a macro as X, which is expanded once for each row, so a row added
// here reaches each user. The operation must be declared above or in an included header.
#define OM_PRIMITIVES(X)                                         \
  X(intern, "intern", intern_om_string)                          \
  X(pos, "pos", get_position_om_string)                          \
  X(tlstr, "tlstr", get_tail_om_string)                          \
  X(cn, "cn", concatenate_om_string)                             \
  X(str, "str", om_str)                                          \
  X(is_string, "string?", is_om_string)                          \
  X(n_to_string, "n->string", om_number_code_point_to_om_string) \
  X(string_to_n, "string->n", om_string_to_om_number_code_point) \
  X(set, "set", set_variable_value)                              \
  X(value, "value", get_variable_value)                          \
  X(simple_error, "simple-error", om_simple_error)               \
  X(error_to_string, "error-to-string", om_error_to_string)      \
  X(cons, "cons", create_om_list)                                \
  X(hd, "hd", om_hd)                                             \
  X(tl, "tl", om_tl)                                             \
  X(is_cons, "cons?", is_non_empty_om_list)                      \
  X(is_equal, "=", is_om_object_equal)                           \
  X(type, "type", om_type)                                       \
  X(absvector, "absvector", om_absvector)                        \
  X(set_absvector_element, "address->", om_set_address)          \
  X(get_absvector_element, "<-address", om_get_address)          \
  X(is_absvector, "absvector?", is_om_vector)                    \
  X(write_byte, "write-byte", om_write_byte)                     \
  X(read_byte, "read-byte", read_om_stream_byte)                 \
  X(open, "open", open_om_stream)                                \
  X(close, "close", close_om_stream)                             \
  X(get_time, "get-time", get_om_number_time)                    \
  X(add, "+", add_om_number)                                     \
  X(subtract, "-", subtract_om_number)                           \
  X(multiply, "*", multiply_om_number)                           \
  X(divide, "/", divide_om_number)                               \
  X(is_greater, ">", is_om_number_greater)                       \
  X(is_less, "<", is_om_number_less)                             \
  X(is_greater_or_equal, ">=", is_om_number_greater_or_equal)    \
  X(is_less_or_equal, "<=", is_om_number_less_or_equal)          \
  X(is_number, "number?", is_om_number)

// Registers the rows of both tables, the stream ones first.
void register_primitive_om_functions();
