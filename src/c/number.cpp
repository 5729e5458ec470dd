/*
 * Makes boxed integers and decimals, calculates with them, compares them, and converts them to and
 * from text. Macros build each operation from two functions on raw values, one for integers and
 * one for decimals, and send mixed pairs to the decimal one. A dispatcher tests the kinds of both
 * operands and unboxes them, and to_result boxes the outcome where needed. The functions ending in
 * _by_kinds are the way in to these dispatchers.
 */
#include "c/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "c/exception.h"
#include "c/string.h"

namespace {

Number* create_number(OmNumberType number_type) {
  auto* number = static_cast<Number*>(vesk_malloc_pointer_free(sizeof(Number)));
  set_om_object_type(number, OM_TYPE_NUMBER);
  set_number_number_type(number, number_type);
  return number;
}

// The overload follows from what an operation returns: raw numbers are boxed, while the object
// that integer division gives and the truth of a comparison pass through.
OmObject* to_result(OmInteger integer) { return create_om_number_l(integer); }
OmObject* to_result(double decimal) { return create_om_number_d(decimal); }
OmObject* to_result(OmObject* number) { return number; }
bool to_result(bool truth) { return truth; }

// --- The operations on values: ON_l_l for two integers, ON_d_d for two decimals ---

#define OM_DEFINE_ARITHMETIC(on, operation)                                                      \
  OmInteger on##_l_l(OmInteger left, OmInteger right) {                                          \
    return static_cast<OmInteger>(static_cast<std::uint64_t>(left) operation right); /* wraps */ \
  }                                                                                              \
  double on##_d_d(double left, double right) { return left operation right; }

// The unsigned arithmetic avoids signed overflow, which would be undefined: the largest integer
// plus 1 gives the smallest.
OM_DEFINE_ARITHMETIC(add_number, +)
OM_DEFINE_ARITHMETIC(subtract_number, -)
OM_DEFINE_ARITHMETIC(multiply_number, *)

double divide_number_d_d(double left, double right) { return left / right; }

// Gives an integer when the division is exact and a decimal otherwise: 6 by 3 gives 2, 7 by 2
// gives 3.5. The smallest integer by -1 has no integer quotient, and even its remainder is
// undefined, so that pair is turned aside before the %. The caller must have refused a zero
// divisor.
OmObject* divide_number_l_l(OmInteger left, OmInteger right) {
  bool overflows = left == std::numeric_limits<OmInteger>::min() && right == -1;
  if (!overflows && left % right == 0) return create_om_number_l(left / right);
  return create_om_number_d(static_cast<double>(left) / static_cast<double>(right));
}

#define OM_DEFINE_RELATION(name, relation)                                                     \
  bool is_number_##name##_l_l(OmInteger left, OmInteger right) { return left relation right; } \
  bool is_number_##name##_d_d(double left, double right) { return left relation right; }

OM_ORDERINGS(OM_DEFINE_RELATION)
OM_DEFINE_RELATION(equal, ==)

// --- The operations on objects ---

void check_om_number_l_zero_division(OmObject* divisor) {
  if (get_om_number_number_l(divisor) == 0) throw_om_exception("Division by zero");
}

void check_om_number_d_zero_division(OmObject* divisor) {
  // Negative zero equals 0.0, so it is refused too.
  if (get_om_number_number_d(divisor) == 0.0) throw_om_exception("Division by zero");
}

#define OM_DEFINE_FOR_KINDS(name, on, l, r)                                               \
  OM_INLINE auto name##_##l##_##r(OmObject* left, OmObject* right) {                      \
    return to_result(                                                                     \
        on##_##l##_##r(get_om_number_number_##l(left), get_om_number_number_##r(right))); \
  }

// Defines NAME_l_l to NAME_d_d from the operation ON on values, where an integer that meets a
// decimal becomes one, and dispatch_NAME, which picks among them or else evaluates `otherwise`.
#define OM_DEFINE_FAMILY(name, on, otherwise)                       \
  auto on##_l_d(OmInteger left, double right) {                     \
    return on##_d_d(static_cast<double>(left), right);              \
  }                                                                 \
  auto on##_d_l(double left, OmInteger right) {                     \
    return on##_d_d(left, static_cast<double>(right));              \
  }                                                                 \
  OM_DEFINE_FOR_KINDS(name, on, l, l)                               \
  OM_DEFINE_FOR_KINDS(name, on, l, d)                               \
  OM_DEFINE_FOR_KINDS(name, on, d, l)                               \
  OM_DEFINE_FOR_KINDS(name, on, d, d)                               \
  OM_INLINE auto dispatch_##name(OmObject* left, OmObject* right) { \
    if (is_om_number_d(left)) {                                     \
      if (is_om_number_d(right)) return name##_d_d(left, right);    \
      if (is_om_number_l(right)) return name##_d_l(left, right);    \
    } else if (is_om_number_l(left)) {                              \
      if (is_om_number_d(right)) return name##_l_d(left, right);    \
      if (is_om_number_l(right)) return name##_l_l(left, right);    \
    }                                                               \
    otherwise;                                                      \
  }

// An integer beyond 2^53 may be rounded when it meets a decimal, so 9007199254740993 counts as
// equal to 9007199254740992.0. Operands that are not both numbers throw, except in the equality
// family, which gives false.
OM_DEFINE_FAMILY(add_om_number, add_number, throw_wrong_kind("+", "two numbers"))
OM_DEFINE_FAMILY(subtract_om_number, subtract_number, throw_wrong_kind("-", "two numbers"))
OM_DEFINE_FAMILY(multiply_om_number, multiply_number, throw_wrong_kind("*", "two numbers"))
OM_DEFINE_FAMILY(divide_om_number, divide_number, throw_wrong_kind("/", "two numbers"))
OM_DEFINE_FAMILY(is_om_number_equal, is_number_equal, return false)

#define OM_DEFINE_ORDERING_FAMILY(name, relation)         \
  OM_DEFINE_FAMILY(is_om_number_##name, is_number_##name, \
                   throw_om_exception("Comparison of non numbers"))
OM_ORDERINGS(OM_DEFINE_ORDERING_FAMILY)

// The power of ten of the first digit that counts, give or take one.
double estimate_magnitude(std::string_view text) {
  // A missing 'e' or '.' is taken to stand at the end of the text. For 0.001e5 the exponent is 5,
  // the dot is at 1 and the first digit that counts is at 4: 5 + 1 - 4 = 2, and the value is
  // indeed 100.
  std::size_t mark = std::min(text.find('e'), text.size());
  std::size_t dot = std::min(text.find('.'), mark);
  double exponent = 0;
  if (mark < text.size()) std::from_chars(text.data() + mark + 1, text.end(), exponent);
  return exponent + static_cast<double>(dot) - static_cast<double>(text.find_first_not_of("0."));
}

}  // namespace

Number* create_number_l(OmInteger integer) {
  Number* number = create_number(OM_NUMBER_TYPE_LONG);
  set_number_number_l(number, integer);
  return number;
}

Number* create_number_d(double decimal) {
  if (std::isnan(decimal)) has_made_nan = true;
  Number* number = create_number(OM_NUMBER_TYPE_DOUBLE);
  set_number_number_d(number, decimal);
  return number;
}

OmObject* om_number_l_to_om_number_d(OmObject* integer) {
  return create_om_number_d(static_cast<double>(get_om_number_number_l(integer)));
}

OmObject* add_om_number_by_kinds(OmObject* left, OmObject* right) {
  return dispatch_add_om_number(left, right);
}

OmObject* subtract_om_number_by_kinds(OmObject* left, OmObject* right) {
  return dispatch_subtract_om_number(left, right);
}

OmObject* multiply_om_number_by_kinds(OmObject* left, OmObject* right) {
  return dispatch_multiply_om_number(left, right);
}

OmObject* divide_om_number_by_kinds(OmObject* left, OmObject* right) {
  // Testing the left operand as well means that a non-number divided by zero is reported as a
  // wrong kind, not as a division by zero. The checks must precede the dispatch, since an integer
  // % by zero is undefined.
  if (is_om_number(left) && is_om_number_l(right)) check_om_number_l_zero_division(right);
  if (is_om_number(left) && is_om_number_d(right)) check_om_number_d_zero_division(right);
  return dispatch_divide_om_number(left, right);
}

#define OM_DEFINE_COMPARISON(name, relation)                             \
  bool is_om_number_##name##_by_kinds(OmObject* left, OmObject* right) { \
    return dispatch_is_om_number_##name(left, right);                    \
  }
OM_ORDERINGS(OM_DEFINE_COMPARISON)
OM_DEFINE_COMPARISON(equal, ==)

const char* om_integer_to_string(OmInteger integer) {
  // std::to_chars writes no terminating null, so the end pointer it returns gives the length. The
  // longest 64-bit integer takes 20 characters with its sign.
  char digits[24];
  return join_texts({{digits, std::to_chars(digits, std::end(digits), integer).ptr}});
}

const char* double_to_string(double decimal) {
  char digits[32];
  // Fifteen significant digits hide binary rounding: the sum of 0.1 and 0.2 comes out as 0.3. The
  // text 2 then becomes 2.0, while 1e+20 has an e and stays as it is.
  char* end = std::to_chars(digits, std::end(digits), decimal, std::chars_format::general, 15).ptr;
  std::string_view text{digits, end};
  return concatenate_string(text, text.find_first_of(".e") == text.npos ? ".0" : "");
}

const char* om_number_to_string(OmObject* number) {
  if (is_om_number_l(number)) return om_integer_to_string(get_om_number_number_l(number));
  if (is_om_number_d(number)) return double_to_string(get_om_number_number_d(number));
  throw_om_exception("Not a number");
}

// Starting at 1 gives 0 one digit; 1234 is divided three times and gives 4.
int count_unsigned_digits_length(std::uint64_t value) {
  int length = 1;
  for (; value >= 10; value /= 10) length++;
  return length;
}

double parse_decimal(std::string_view text) {
  double decimal = 0;
  std::errc error = std::from_chars(text.begin(), text.end(), decimal).ec;
  // std::from_chars reports too large and too small alike as out of range, and leaves decimal at
  // 0. The estimate tells them apart: 1e400 gives 400 + 1 - 0 = 401 and so infinity, while 1e-400
  // gives -399 and stays 0.
  bool is_too_large = error == std::errc::result_out_of_range && estimate_magnitude(text) > 0;
  return is_too_large ? std::numeric_limits<double>::infinity() : decimal;
}
