/*
 * Compares objects by structure and turns them into the runtime's printed text. Equality
 * dispatches on the type and comes back through is_om_object_equal for the elements of lists and
 * vectors. Printing threads one TextBuffer through the append functions: lists, vectors and
 * functions write themselves into it, while other kinds are rendered by om_object_to_string and
 * copied in. That function in turn opens a fresh buffer for the three container kinds, so
 * append_object must catch them first. The recursive paths call check_stack_depth, since nesting
 * has no fixed limit.
 */
#include "c/object.h"

#include <algorithm>
#include <cstdio>

#include "c/dictionary.h"
#include "c/exception.h"
#include "c/function.h"
#include "c/stream.h"
#include "c/string.h"
#include "c/symbol.h"

// The empty list passes, because it is a single record. Strings pass too, since
// is_om_object_equal_by_kinds compares them by reference. Numbers fail: two separate records can
// hold the same value.
bool is_equal_only_to_itself(OmObject* object) {
  return !is_non_empty_om_list(object) && !is_om_number(object) && !is_om_vector(object) &&
         !is_om_dictionary(object);
}

// Once a NaN has been made, this also receives the same reference on both sides, so a test for
// identity at the top would wrongly make a NaN equal to itself.
bool is_om_object_equal_by_kinds(OmObject* left, OmObject* right) {
  OmType type = get_om_object_type(left);
  if (type != get_om_object_type(right)) return false;
  if (type == OM_TYPE_LIST) return is_om_list_equal(left, right);
  if (type == OM_TYPE_NUMBER) return is_om_number_equal(left, right);
  if (type == OM_TYPE_VECTOR) return is_om_vector_equal(left, right);
  if (type == OM_TYPE_DICTIONARY) return is_om_dictionary_equal(left, right);
  return left == right;
}

[[gnu::noinline]] bool is_om_list_equal(OmObject* left, OmObject* right) {
  check_stack_depth();
  while (is_non_empty_om_list(left) && is_non_empty_om_list(right)) {
    // Two lists that share a tail are settled here without walking it. After a NaN exists the
    // shared part may contain it, so it has to be compared element by element.
    if (left == right && !has_made_nan) return true;
    OmObject* left_tail = get_tail_om_list(left);
    OmObject* right_tail = get_tail_om_list(right);
    // Two last elements are compared in the place of their lists, so that the cons form of a long
    // list takes no stack.
    if (is_empty_om_list(left_tail) && is_empty_om_list(right_tail)) {
      // The last elements may be of any kind. If both are cells the loop goes on with them,
      // otherwise the return below settles the matter.
      left = get_head_om_list(left);
      right = get_head_om_list(right);
      continue;
    }
    if (!is_om_object_equal(get_head_om_list(left), get_head_om_list(right))) return false;
    left = left_tail;
    right = right_tail;
  }
  // At least one side is not a cell here. If left is a list, the two are equal only when both are
  // the empty list. Otherwise left is a last element or the tail of a list such as [1 | 2], and
  // needs a full comparison, which cannot lead back here because left is not a list.
  return is_om_list(left) ? left == right : is_om_object_equal(left, right);
}

[[gnu::noinline]] bool is_om_vector_equal(OmObject* left, OmObject* right) {
  check_stack_depth();
  if (!is_om_vector(left) || !is_om_vector(right)) return false;
  if (get_om_vector_size(left) != get_om_vector_size(right)) return false;
  // Beyond what either stores, both hold the same.
  OmSize stored_size =
      std::max(get_vector_stored_size(get_vector(left)), get_vector_stored_size(get_vector(right)));
  // The bound is the larger stored size, so one side may be read past its own stored slots. A
  // vector storing 2 slots can thus equal one storing 5, if slots 2 to 4 read as equal.
  for (OmSize index = 0; index < stored_size; index++) {
    if (!is_om_object_equal(read_vector_slot(get_vector(left), index),
                            read_vector_slot(get_vector(right), index))) {
      return false;
    }
  }
  return true;
}

namespace {

// Whatever contains other objects goes into one buffer, so deep nesting costs no copying.
void append_object(TextBuffer* buffer, OmObject* object);

void append_slots(TextBuffer* buffer, const Vector* vector) {
  for (OmSize index = 0; index < count_elements(vector); index++) {
    if (index > 0) append_string(buffer, " ");
    append_object(buffer, read_vector_slot(vector, index));
  }
}

void append_vector(TextBuffer* buffer, OmObject* vector) {
  append_string(buffer, "<<");
  append_slots(buffer, get_vector(vector));
  append_string(buffer, ">>");
}

// A tail that is not the empty list follows a bar. For cells 1 and 2 ending in 3, no space is
// added after the 2, because 3 is not a cell, and the result is [1 2 | 3].
void append_list(TextBuffer* buffer, OmObject* list) {
  append_string(buffer, "[");
  while (is_non_empty_om_list(list)) {
    append_object(buffer, get_head_om_list(list));
    list = get_tail_om_list(list);
    if (is_non_empty_om_list(list)) append_string(buffer, " ");
  }
  if (!is_empty_om_list(list)) {
    append_string(buffer, " | ");
    append_object(buffer, list);
  }
  append_string(buffer, "]");
}

// A lambda with a ready printed form uses it as it stands. Otherwise the form is put together from
// the closure, and a null parameter leaves just the body.
void append_closure_form(TextBuffer* buffer, Closure* closure) {
  if (const char* compiled = closure->lambda->printed_form) return append_string(buffer, compiled);
  if (OmObject* parameter = get_closure_parameter(closure)) {
    append_object(buffer, parameter);
    append_string(buffer, " ");
  }
  append_object(buffer, get_closure_body(closure));
}

void append_function(TextBuffer* buffer, OmObject* function) {
  const char* identity = identity_to_string(function);
  switch (get_function_function_type(get_function(function))) {
    case OM_FUNCTION_TYPE_PRIMITIVE_FUNCTION:
      return append_string(buffer, join_texts({"#<PrimitiveFunction ", identity, ">"}));
    case OM_FUNCTION_TYPE_USER_FUNCTION:
      append_string(buffer, join_texts({"#<Function ", identity, " [function ["}));
      append_slots(buffer, get_user_function_parameters(get_om_function_user_function(function)));
      append_string(buffer, "] ");
      append_object(buffer, get_user_function_body(get_om_function_user_function(function)));
      return append_string(buffer, "]>");
    case OM_FUNCTION_TYPE_CLOSURE:
      append_string(buffer, join_texts({"#<Closure ", identity, " [lambda "}));
      append_closure_form(buffer, get_om_function_closure(function));
      return append_string(buffer, "]>");
  }
  throw_om_exception("Unknown type of function");
}

// Nested elements pass through here at every level, which is why the stack check sits here.
void append_object(TextBuffer* buffer, OmObject* object) {
  check_stack_depth();
  if (is_om_list(object)) return append_list(buffer, object);
  if (is_om_vector(object)) return append_vector(buffer, object);
  if (is_om_function(object)) return append_function(buffer, object);
  append_string(buffer, om_object_to_string(object));
}

const char* build_text(void (*append)(TextBuffer*, OmObject*), OmObject* object) {
  TextBuffer buffer;
  append(&buffer, object);
  return get_text(buffer);
}

}  // namespace

OmObject* om_boolean_to_om_string(OmObject* boolean) {
  return get_boolean(boolean) ? get_true_string_object() : get_false_string_object();
}

const char* om_boolean_to_string(OmObject* boolean) {
  return get_string(om_boolean_to_om_string(boolean));
}

const char* om_function_to_string(OmObject* function) {
  return build_text(append_function, function);
}

const char* om_list_to_string(OmObject* list) { return build_text(append_list, list); }
const char* vector_to_string(Vector* vector) { return build_text(append_vector, vector); }
const char* om_vector_to_string(OmObject* vector) { return vector_to_string(get_vector(vector)); }

const char* om_object_to_string(OmObject* object) {
  // clang-format off
  switch (get_om_object_type(object)) {
    case OM_TYPE_SYMBOL: return get_string(get_om_symbol_name(object));
    // The quotes keep a string apart from a symbol of the same spelling, which prints bare.
    case OM_TYPE_STRING: return get_double_quoted_string(object);
    case OM_TYPE_NUMBER: return om_number_to_string(object);
    case OM_TYPE_BOOLEAN: return om_boolean_to_string(object);
    case OM_TYPE_FUNCTION: return om_function_to_string(object);
    case OM_TYPE_STREAM: return om_stream_to_string(object);
    case OM_TYPE_EXCEPTION: return om_exception_to_string(object);
    case OM_TYPE_LIST: return om_list_to_string(object);
    case OM_TYPE_VECTOR: return om_vector_to_string(object);
    case OM_TYPE_DICTIONARY: return om_dictionary_to_string(object);
  }
  // clang-format on
  throw_om_exception("Unknown type of object");
}

void print_om_object(OmObject* object) { std::fputs(om_object_to_string(object), stdout); }

void println_om_object(OmObject* object) {
  print_om_object(object);
  std::fputs("\n", stdout);
}

void printlnln_om_object(OmObject* object) {
  println_om_object(object);
  std::fputs("\n", stdout);
}
