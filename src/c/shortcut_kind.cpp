/*
 * Answers questions about a value's kind from its tag, its number or the first slot of a vector,
 * and sorts the bytes of names into classes. A null result means that no answer is given here and
 * the steps must find it, so it must not be read as false. One table of byte classes, built at
 * compile time, serves the single-byte test, the classing of whole names and the scan of letters
 * and digits. The tests for symbols and variables read class bits kept with the symbol instead of
 * scanning its name.
 */
#include "c/shortcut_kind.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "c/auxiliary.h"
#include "c/boolean.h"
#include "c/number.h"
#include "c/string.h"
#include "c/symbol.h"
#include "c/vector.h"

namespace {

// The classes of a byte, one bit each, looked up in a table: every byte of every name that the
// compiler meets is classed.
enum ByteClass : std::uint8_t { UPPERCASE = 1, LOWERCASE = 2, MISC = 4, DIGIT = 8 };

// A byte that no loop names, such as a space or one above 127, keeps 0 and so is in no class.
constexpr auto byte_classes = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int byte = 'A'; byte <= 'Z'; byte++) classes[byte] |= UPPERCASE;
  for (int byte = 'a'; byte <= 'z'; byte++) classes[byte] |= LOWERCASE;
  for (unsigned char byte : std::string_view("-.><?*=+/_!@$~&%'#`")) classes[byte] |= MISC;
  for (int byte = '0'; byte <= '9'; byte++) classes[byte] |= DIGIT;
  return classes;
}();

bool is_of_class(unsigned char byte, int classes) { return (byte_classes[byte] & classes) != 0; }

bool is_uppercase_code(unsigned char byte) { return is_of_class(byte, UPPERCASE); }

bool is_misc_code(unsigned char byte) { return is_of_class(byte, MISC); }

bool is_alpha_code(unsigned char byte) { return is_of_class(byte, UPPERCASE | LOWERCASE | MISC); }

bool is_alphanumeric_code(unsigned char byte) {
  return is_of_class(byte, UPPERCASE | LOWERCASE | MISC | DIGIT);
}

// A name that begins with a byte that passes `begins` and goes on with letters and digits.
template <typename Begins>
bool is_name_of_kind(std::string_view name, Begins begins) {
  // The cast keeps a byte above 127 from becoming a negative index where char is signed.
  if (name.empty() || !begins(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char byte : name.substr(1)) {
    if (!is_alphanumeric_code(byte)) return false;
  }
  return true;
}

// The empty list is not among these: om_symbol_shortcut adds it for itself, and
// om_variable_shortcut does not.
bool is_turned_down_at_once(OmObject* object) {
  return is_om_boolean(object) || is_om_number(object) || is_om_string(object) ||
         is_non_empty_om_list(object);
}

}  // namespace

OmObject* get_tuple_symbol() {
  static OmObject* const tuple = get_or_create_symbol_by_name_c("vesk.tuple");
  return tuple;
}

OmObject* om_integer_shortcut(OmObject* object) {
  if (!is_om_number(object)) return get_false_boolean_object();
  if (is_om_number_l(object)) {
    OmInteger integer = get_om_number_number_l(object);
    // Both bounds are exclusive, so 2^60 itself gives null.
    return integer > -doubling_bound && integer < doubling_bound ? get_true_boolean_object()
                                                                 : nullptr;
  }
  double decimal = get_om_number_number_d(object);
  // Written as a negated comparison so that NaN, which compares false with everything, gives null
  // as the infinities do.
  if (!(std::fabs(decimal) < 0x1p62)) return nullptr;
  return create_om_boolean(decimal == std::trunc(decimal));
}

// An integer outside the range of a byte is in no class of bytes.
OmObject* om_misc_code_shortcut(OmObject* object) {
  if (!is_om_number_l(object)) return nullptr;
  OmInteger code = get_om_number_number_l(object);
  // The range is tested before the cast, which would otherwise wrap 301 to 45, the code of "-".
  return create_om_boolean(code >= 0 && code < 256 &&
                           is_misc_code(static_cast<unsigned char>(code)));
}

// The bits are independent: "Foo" gets both, "foo" and ";" only SYMBOL_NAME, and "1a" or an empty
// name 0.
std::uint8_t classify_symbol_name(std::string_view name) {
  bool is_punctuation =
      name.size() == 1 && std::string_view("{}:;,").find(name[0]) != std::string_view::npos;
  return (is_punctuation || is_name_of_kind(name, is_alpha_code) ? SYMBOL_NAME : 0) |
         (is_name_of_kind(name, is_uppercase_code) ? VARIABLE_NAME : 0);
}

OmObject* om_symbol_shortcut(OmObject* object) {
  if (is_turned_down_at_once(object) || is_empty_om_list(object)) return get_false_boolean_object();
  if (!is_om_symbol(object)) return nullptr;
  return create_om_boolean((get_symbol(object)->name_classes & SYMBOL_NAME) != 0);
}

OmObject* om_variable_shortcut(OmObject* object) {
  if (is_turned_down_at_once(object)) return get_false_boolean_object();
  if (!is_om_symbol(object)) return nullptr;
  return create_om_boolean((get_symbol(object)->name_classes & VARIABLE_NAME) != 0);
}

// The steps compare each byte as a number, and raise at anything else; a decimal is left to them.
OmObject* om_alphanumerics_shortcut(OmObject* input) {
  // The first pass measures the run and allocates nothing, so it can still give null at an element
  // that is no small integer. A code outside 0 to 255 just ends the run. For (97 98 32 99), length
  // is 2 and rest is (32 99), which is returned with "ab".
  std::size_t length = 0;
  OmObject* rest = input;
  for (; is_non_empty_om_list(rest); rest = get_tail_om_list(rest), length++) {
    OmObject* byte = get_head_om_list(rest);
    if (!is_small_integer(byte)) return nullptr;
    OmInteger code = get_small_integer(byte);
    if (code < 0 || code > 255 || !is_alphanumeric_code(static_cast<unsigned char>(code))) break;
  }
  auto* bytes = static_cast<char*>(vesk_malloc_pointer_free(length + 1));
  OmObject* cell = input;
  // The first pass has checked these cells, so they are read without tests.
  for (std::size_t index = 0; index < length; index++, cell = get_tail_om_list(cell)) {
    bytes[index] = static_cast<char>(get_small_integer(get_head_om_list(cell)));
  }
  return list_of(rest, create_om_string_with_intern({bytes, length}));
}

OmObject* om_vector_shortcut(OmObject* object) {
  // The size is tested first because an empty vector has no slot 0 to read.
  if (!is_om_vector(object) || get_om_vector_size(object) == 0) return get_false_boolean_object();
  OmObject* first = read_vector_slot(get_vector(object), 0);
  if (!is_om_number(first)) return get_false_boolean_object();
  return create_om_boolean(is_om_number_greater_or_equal(first, create_om_number_l(0)));
}

OmObject* om_tuple_shortcut(OmObject* object) {
  return create_om_boolean(is_om_vector_tagged(object, get_tuple_symbol()));
}
