// Primitives for the kernel's own use. Each does something that the kernel could otherwise do only
// slowly, with a trap, or not at all.
#pragma once

#include "c/exception.h"
#include "c/indexed_list.h"
#include "c/number.h"
#include "c/replacement.h"
#include "c/stream.h"
#include "c/string.h"
#include "c/symbol.h"
#include "c/system.h"

OM_INLINE OmObject* om_string_size(OmObject* string) {
  if (!is_om_string(string)) throw_wrong_kind("vesk.string-size", "a string");
  return create_om_number_l(std::ssize(get_string_view(string)));
}

inline OmObject* om_byte_at(OmObject* string, OmObject* index) {
  if (!is_om_string(string) || !is_small_integer(index)) {
    throw_wrong_kind("vesk.byte-at", "a string and an integer");
  }
  return create_om_number_l(
      string_to_code_point(get_position_string(get_string_view(string), get_small_integer(index))));
}

// The bytes from `from` up to, but not including, `to`.
OmObject* om_substring(OmObject* string, OmObject* from, OmObject* to);
OmObject* om_join_strings(OmObject* strings);
OmObject* om_pack_bytes(OmObject* bytes);

// The decimal nearest to a text such as "6.02e23".
OmObject* om_parse_decimal(OmObject* text);

// The shortest text without an exponent that reads back as the same decimal.
OmObject* om_decimal_text(OmObject* decimal);

// Has the sign of the dividend.
OmObject* om_remainder(OmObject* dividend, OmObject* divisor);

OM_INLINE bool is_same_om_object(OmObject* left, OmObject* right) { return left == right; }
bool has_om_value(OmObject* symbol);

// Of the symbol's function; -1 when it has none.
OmObject* om_parameter_count(OmObject* symbol);
OmObject* om_primitive_names();

OM_INLINE OmObject* om_absvector_size(OmObject* vector) {
  if (!is_om_vector(vector)) throw_wrong_kind("vesk.absvector-size", "an absvector");
  return create_om_number_l(get_om_vector_size(vector));
}

// Whether the object is an absvector with that very tag in slot 0.
OM_INLINE bool is_om_vector_tagged(OmObject* object, OmObject* tag) {
  return is_om_vector(object) && get_vector_stored_size(get_vector(object)) > 0 &&
         get_vector_element(get_vector(object), 0) == tag;
}

OmObject* om_sparse_absvector(OmObject* size);

// Whether every primitive and every function of the kernel holds what start-up put in its slot, or
// what the kernel put there since. Code that may run only the kernel's own steps asks first.
bool is_om_kernel_intact();

// Takes what the slot of a function that the kernel redefines now holds as the kernel's own.
OmObject* om_own_definition(OmObject* symbol);

// What the symbol's function slot holds, or false where it holds nothing.
OmObject* om_function_of(OmObject* symbol);

// Whether the type checker may treat the rules of the datatypes in use as its own. The kernel
// decides it whenever the datatypes in use change (vesk.use-datatypes), and hands over the list
// that it trusts, with the names of their procedures. The trust is in that list alone, and lasts
// until the slot of one of those procedures is written. The type checker asks at every goal.
OmObject* om_trust_datatypes(OmObject* datatypes, OmObject* procedures);

// The list last trusted, and the flag that a write to a slot of their procedures clears. The slots
// of procedures that were trusted once stay watched when they are no longer in use, so writing one
// of them withdraws the trust until the next change of the datatypes in use: that costs some
// proofs their speed, never their answer.
inline OmObject* trusted_datatypes = empty_list_object;
inline bool are_procedures_own = true;

OM_INLINE bool are_om_trusted(OmObject* datatypes) {
  return datatypes == trusted_datatypes && are_procedures_own;
}

// Calls the function that the symbol names, with no arguments, as native code calls by name.
OmObject* om_call_by_name(OmObject* symbol);

// Whether the error is that the stack or the memory ran out.
bool is_om_exhaustion(OmObject* exception);

#define OM_AUXILIARY_PRIMITIVES(X)                                  \
  X(string_size, "vesk.string-size", om_string_size)                \
  X(byte_at, "vesk.byte-at", om_byte_at)                            \
  X(substring, "vesk.substring", om_substring)                      \
  X(join_strings, "vesk.join-strings", om_join_strings)             \
  X(pack_bytes, "vesk.pack-bytes", om_pack_bytes)                   \
  X(parse_decimal, "vesk.parse-decimal", om_parse_decimal)          \
  X(decimal_text, "vesk.decimal-text", om_decimal_text)             \
  X(is_exact, "vesk.exact?", is_om_number_l)                        \
  X(remainder, "vesk.remainder", om_remainder)                      \
  X(is_same, "vesk.same?", is_same_om_object)                       \
  X(is_symbol_object, "vesk.symbol-object?", is_om_symbol)          \
  X(has_value, "vesk.has-value?", has_om_value)                     \
  X(parameter_count, "vesk.parameter-count", om_parameter_count)    \
  X(primitives, "vesk.primitives", om_primitive_names)              \
  X(absvector_size, "vesk.absvector-size", om_absvector_size)       \
  X(sparse_absvector, "vesk.sparse-absvector", om_sparse_absvector) \
  X(is_tagged, "vesk.tagged?", is_om_vector_tagged)                 \
  X(indexed_assoc, "vesk.indexed-assoc", om_indexed_assoc)          \
  X(indexed_store, "vesk.indexed-store", om_indexed_store)          \
  X(is_exhaustion, "vesk.exhaustion?", is_om_exhaustion)            \
  X(open_beside, "vesk.open-beside", open_om_file_beside)           \
  X(put_in_place, "vesk.put-in-place", put_om_file_in_place)        \
  X(discard_beside, "vesk.discard-beside", discard_om_file_beside)  \
  X(call_by_name, "vesk.call-by-name", om_call_by_name)             \
  X(kernel_intact, "vesk.kernel-intact?", is_om_kernel_intact)      \
  X(own_definition, "vesk.own-definition", om_own_definition)       \
  X(function_of, "vesk.function-of", om_function_of)                \
  X(trust_datatypes, "vesk.trust-datatypes", om_trust_datatypes)    \
  X(datatypes_trusted, "vesk.datatypes-trusted?", are_om_trusted)   \
  X(lasting_cons, "vesk.lasting-cons", create_lasting_om_list)      \
  X(vesk_exit, "vesk.exit", exit_with_om_status)

// Every primitive that start-up installs.
#define OM_ALL_PRIMITIVES(X) \
  OM_STREAM_PRIMITIVES(X) OM_PRIMITIVES(X) OM_EXTENSION_PRIMITIVES(X) OM_AUXILIARY_PRIMITIVES(X)

void register_auxiliary_primitive_om_functions();
