/*
 * These are the auxiliary primitives, which work on strings, numbers, symbols and the kernel's own
 * state. Each checks the kinds of its arguments where it depends on them and raises an error that
 * names the primitive. One macro list both defines and registers them, so an entry there is enough
 * to make an operation known. Some also keep flags, through watch_function_slot, that tell whether
 * functions are still the kernel's own, and om_is_kernel_intact's answer is drawn from such flags.
 */
#include "c/auxiliary.h"

#include <charconv>
#include <cmath>
#include <functional>

#include "c/boolean.h"
#include "c/compiled_kernel.h"
#include "c/evaluator.h"
#include "c/extension.h"
#include "c/primitive.h"
#include "c/start_up.h"

namespace {

// For each function that the kernel rebinds in ordinary use, whether its slot holds what the kernel
// put there last.
bool are_redefinitions_own[std::size(kernel_redefined_names)];

// The argument must already be known to be a number: callers test that first, as anything but an
// integer is read as a decimal.
double to_double(OmObject* number) {
  return get_om_number_number_d(is_om_number_l(number) ? om_number_l_to_om_number_d(number)
                                                       : number);
}

OM_AUXILIARY_PRIMITIVES(OM_DEFINE_PRIMITIVE)

}  // namespace

OmObject* om_substring(OmObject* string, OmObject* from, OmObject* to) {
  if (!is_om_string(string) || !are_small_integers(from, to)) {
    throw_wrong_kind("vesk.substring", "a string and two integers");
  }
  std::string_view text = get_string_view(string);
  OmInteger start = get_small_integer(from);
  OmInteger end = get_small_integer(to);
  // The end is exclusive and may equal the length: 1 and 3 take "el" from "hello", and equal
  // positions give an empty string. Once these tests pass, the subtraction below cannot be
  // negative.
  if (start < 0 || start > end || end > std::ssize(text)) throw_om_exception("Invalid index");
  return create_om_string_with_intern(text.substr(start, end - start));
}

OmObject* om_join_strings(OmObject* strings) {
  TextBuffer joined;
  for (; is_om_string(get_head_om_list(strings)); strings = get_tail_om_list(strings)) {
    append_string(&joined, get_string_view(get_head_om_list(strings)));
  }
  // The loop stops at the first head that is no string, whether at the end of the list or at a
  // wrong element. Only an empty rest means that all were joined.
  if (!is_empty_om_list(strings)) throw_wrong_kind("vesk.join-strings", "a list of strings");
  return create_om_string_with_intern(get_text_view(joined));
}

OmObject* om_pack_bytes(OmObject* bytes) {
  TextBuffer packed;
  for (; is_non_empty_om_list(bytes); bytes = get_tail_om_list(bytes)) {
    OmObject* unit = om_number_code_point_to_om_string(get_head_om_list(bytes));
    append_character_to_string(&packed, *get_string(unit));
  }
  // An improper tail, or an argument that is no list, ends the loop as well and is told apart
  // here.
  if (!is_empty_om_list(bytes)) throw_wrong_kind("vesk.pack-bytes", "a list of bytes");
  return create_om_string_with_intern(get_text_view(packed));
}

OmObject* om_parse_decimal(OmObject* text) {
  if (!is_om_string(text)) throw_wrong_kind("vesk.parse-decimal", "a string");
  return create_om_number_d(parse_decimal(get_string_view(text)));
}

OmObject* om_decimal_text(OmObject* decimal) {
  if (!is_om_number(decimal) || !std::isfinite(to_double(decimal))) {
    throw_wrong_kind("vesk.decimal-text", "a finite number");
  }
  char digits[400];  // The smallest decimal has 324 digits after the dot.
  // With a minus sign and the leading "0." the longest text is 327 characters, so the buffer
  // always suffices and the result needs no test for an error.
  auto written =
      std::to_chars(digits, std::end(digits), to_double(decimal), std::chars_format::fixed);
  std::string_view text{digits, written.ptr};
  // A whole number is written without a dot, so 3 becomes "3.0", while 0.5 stays as it is.
  return create_om_string_with_intern(
      concatenate_string(text, text.find('.') == text.npos ? ".0" : ""));
}

OmObject* om_remainder(OmObject* dividend, OmObject* divisor) {
  if (is_om_number_l(dividend) && is_om_number_l(divisor)) {
    OmInteger modulus = get_om_number_number_l(divisor);
    if (modulus == 0) throw_om_exception("Division by zero");
    // The processor faults on the most negative integer and -1.
    return create_om_number_l(modulus == -1 ? 0 : get_om_number_number_l(dividend) % modulus);
  }
  // One decimal is enough to bring both numbers here. As with integers, the result takes the sign
  // of the dividend: -7.5 and 2 give -1.5. A zero divisor raises nothing on this path, where fmod
  // gives NaN.
  if (!is_om_number(dividend) || !is_om_number(divisor)) {
    throw_wrong_kind("vesk.remainder", "two numbers");
  }
  return create_om_number_d(std::fmod(to_double(dividend), to_double(divisor)));
}

bool has_om_value(OmObject* symbol) {
  if (!is_om_symbol(symbol)) throw_wrong_kind("vesk.has-value?", "a symbol");
  return is_not_null(find_variable_value(symbol));
}

OmObject* om_parameter_count(OmObject* symbol) {
  if (!is_om_symbol(symbol)) throw_wrong_kind("vesk.parameter-count", "a symbol");
  OmObject* function = get_om_symbol_function(symbol);
  // The -1 keeps an undefined function apart from one that takes no parameters, which gives 0.
  return create_om_number_l(is_null(function) ? -1 : get_om_function_parameter_size(function));
}

OmObject* om_primitive_names() {
#define OM_NAME_PRIMITIVE(spelled, name, operation) name_of<operation>,
  ListBuilder names;
  for (OmObject* name : {OM_ALL_PRIMITIVES(OM_NAME_PRIMITIVE)}) append_element(&names, name);
  return finish_list(&names);
}

OmObject* om_sparse_absvector(OmObject* size) {
  if (!is_om_number_l(size)) throw_wrong_kind("vesk.sparse-absvector", "an integer");
  return create_sparse_om_vector(get_om_number_number_l(size));
}

bool is_om_exhaustion(OmObject* exception) {
  if (!is_om_exception(exception)) throw_wrong_kind("vesk.exhaustion?", "an exception");
  // By text, since the error may have been caught and raised again on its way here.
  std::string_view message = get_om_exception_error_message(exception);
  // The whole text must match, so a message with anything added to it does not count.
  return message == stack_overflow_message || message == out_of_memory_message;
}

bool is_om_kernel_intact() {
  // The flags start out false, and only watch_function_slot is given their addresses, so the
  // answer stays false until om_own_definition has been called for every name in the table.
  return is_kernel_intact && std::ranges::all_of(are_redefinitions_own, std::identity{});
}

OmObject* om_own_definition(OmObject* symbol) {
  // The end stands for "not found", so an argument that is no symbol and a symbol missing from the
  // table raise the same error.
  const std::string_view* found = std::end(kernel_redefined_names);
  if (is_om_symbol(symbol)) {
    found = std::ranges::find(kernel_redefined_names, get_om_symbol_text(symbol));
  }
  if (found == std::end(kernel_redefined_names)) {
    throw_wrong_kind("vesk.own-definition", "a function that the kernel redefines");
  }
  // A name and its flag share a position: the third name in the table is watched through the flag
  // at index 2.
  watch_function_slot(symbol, &are_redefinitions_own[found - std::begin(kernel_redefined_names)]);
  return symbol;
}

OmObject* om_function_of(OmObject* symbol) {
  if (!is_om_symbol(symbol)) throw_wrong_kind("vesk.function-of", "a symbol");
  OmObject* function = get_om_symbol_function(symbol);
  return is_null(function) ? get_false_boolean_object() : function;
}

OmObject* om_trust_datatypes(OmObject* datatypes, OmObject* procedures) {
  OmObject* rest = procedures;
  for (; is_non_empty_om_list(rest); rest = get_tail_om_list(rest)) {
    if (!is_om_symbol(get_head_om_list(rest))) break;
  }
  // A wrong element leaves the rest non-empty. The whole list is checked before the first slot is
  // watched, so a bad argument changes nothing.
  if (!is_om_list(datatypes) || !is_empty_om_list(rest)) {
    throw_wrong_kind("vesk.trust-datatypes", "a list and a list of symbols");
  }
  for (OmObject* procedure : elements_of(procedures)) {
    watch_function_slot(procedure, &are_procedures_own);
  }
  // One flag serves all the procedures. It is set after the loop, so it is true on return whatever
  // the watching did to it, and also when the list is empty.
  are_procedures_own = true;
  trusted_datatypes = datatypes;
  return datatypes;
}

OmObject* om_call_by_name(OmObject* symbol) {
  if (!is_om_symbol(symbol)) throw_wrong_kind("vesk.call-by-name", "a symbol");
  return apply_om_symbol_values(symbol, nullptr);
}

void register_auxiliary_primitive_om_functions() { OM_AUXILIARY_PRIMITIVES(OM_REGISTER_PRIMITIVE) }
