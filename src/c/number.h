// Numbers: 64-bit integers, which wrap around, and double-precision decimals.
//
// Nearly all of them are held in the reference itself, so arithmetic does not allocate. Only an
// integer that needs its 64th bit, a decimal beyond about 1e-19 to 1e19, and NaN take a record.
#pragma once

#include <bit>
#include <string_view>

#include "c/om.h"

enum OmNumberType : std::uint32_t { OM_NUMBER_TYPE_LONG, OM_NUMBER_TYPE_DOUBLE };

struct Number : OmObject {
  OmNumberType number_type;
  union {
    OmInteger number_l;
    double number_d;
  };
};

OM_FIELD_ACCESSORS(Number, number, number_type)
OM_FIELD_ACCESSORS(Number, number, number_l)
OM_FIELD_ACCESSORS(Number, number, number_d)

Number* create_number_l(OmInteger integer);
Number* create_number_d(double decimal);
OM_INLINE Number* get_number(OmObject* boxed) { return static_cast<Number*>(boxed); }

// Until the first NaN is made, every object is equal to itself.
inline bool has_made_nan;

// --- Integers ---

OM_INLINE bool is_small_integer(OmObject* object) { return to_bits(object) & OM_TAG_INTEGER; }
OM_INLINE bool are_small_integers(OmObject* left, OmObject* right) {
  return to_bits(left) & to_bits(right) & OM_TAG_INTEGER;
}
OM_INLINE OmInteger get_small_integer(OmObject* object) { return to_bits(object) >> 1; }

OM_INLINE OmObject* create_om_number_l(OmInteger integer) {
  OmInteger doubled;
  if (__builtin_add_overflow(integer, integer, &doubled)) return create_number_l(integer);
  return from_bits(doubled | OM_TAG_INTEGER);
}

OM_INLINE OmInteger get_om_number_number_l(OmObject* object) {
  if (is_small_integer(object)) return get_small_integer(object);
  return get_number_number_l(get_number(object));
}

// --- Decimals ---

// Adding this to the bits of a zero or of a decimal of ordinary size turns three bits of its
// exponent into the tag. Rotating then brings them to the end, and nothing is lost.
inline constexpr std::uint64_t decimal_bias = std::uint64_t{2 * OM_TAG_DECIMAL + 1} << 58;
inline constexpr int decimal_rotation = 5;

OM_INLINE OmObject* create_om_number_d(double decimal) {
  auto bits = std::rotl(std::bit_cast<std::uint64_t>(decimal) + decimal_bias, decimal_rotation);
  bool fits = (bits & OM_TAG_MASK) == OM_TAG_DECIMAL && decimal == decimal;
  return fits ? from_bits(static_cast<std::intptr_t>(bits)) : create_number_d(decimal);
}

OM_INLINE double get_om_number_number_d(OmObject* object) {
  if (!has_tag(object, OM_TAG_DECIMAL)) return get_number_number_d(get_number(object));
  auto bits = static_cast<std::uint64_t>(to_bits(object));
  return std::bit_cast<double>(std::rotr(bits, decimal_rotation) - decimal_bias);
}

// --- Either kind ---

OM_INLINE bool is_om_number(OmObject* object) {
  return get_om_object_type(object) == OM_TYPE_NUMBER;
}

OM_INLINE OmNumberType get_om_number_number_type(OmObject* number) {
  if (is_small_integer(number)) return OM_NUMBER_TYPE_LONG;
  if (has_tag(number, OM_TAG_DECIMAL)) return OM_NUMBER_TYPE_DOUBLE;
  return get_number_number_type(get_number(number));
}

OM_INLINE bool is_om_number_l(OmObject* object) {
  return is_small_integer(object) ||
         (is_om_number(object) && get_om_number_number_type(object) == OM_NUMBER_TYPE_LONG);
}

OM_INLINE bool is_om_number_d(OmObject* object) {
  return has_tag(object, OM_TAG_DECIMAL) ||
         (is_om_number(object) && get_om_number_number_type(object) == OM_NUMBER_TYPE_DOUBLE);
}

OmObject* om_number_l_to_om_number_d(OmObject* integer);

// --- Arithmetic and comparison: two small integers in line, everything else by its kinds ---

OmObject* add_om_number_by_kinds(OmObject* left, OmObject* right);
OmObject* subtract_om_number_by_kinds(OmObject* left, OmObject* right);
OmObject* multiply_om_number_by_kinds(OmObject* left, OmObject* right);
OmObject* divide_om_number_by_kinds(OmObject* left, OmObject* right);

OM_INLINE OmObject* add_om_number(OmObject* left, OmObject* right) {
  std::intptr_t sum;
  if (are_small_integers(left, right) &&
      !__builtin_add_overflow(to_bits(left), to_bits(right) - OM_TAG_INTEGER, &sum)) [[likely]] {
    return from_bits(sum);
  }
  return add_om_number_by_kinds(left, right);
}

OM_INLINE OmObject* subtract_om_number(OmObject* left, OmObject* right) {
  std::intptr_t difference;
  if (are_small_integers(left, right) &&
      !__builtin_sub_overflow(to_bits(left), to_bits(right), &difference)) [[likely]] {
    return from_bits(difference | OM_TAG_INTEGER);
  }
  return subtract_om_number_by_kinds(left, right);
}

OM_INLINE OmObject* multiply_om_number(OmObject* left, OmObject* right) {
  std::intptr_t product;
  if (are_small_integers(left, right) &&
      !__builtin_mul_overflow(get_small_integer(left), to_bits(right) - OM_TAG_INTEGER, &product))
      [[likely]] {
    return from_bits(product | OM_TAG_INTEGER);
  }
  return multiply_om_number_by_kinds(left, right);
}

// Two integers give an integer only when one divides the other.
inline OmObject* divide_om_number(OmObject* left, OmObject* right) {
  return divide_om_number_by_kinds(left, right);
}

#define OM_ORDERINGS(X) X(greater, >) X(less, <) X(greater_or_equal, >=) X(less_or_equal, <=)

#define OM_DECLARE_COMPARISON(name, relation)                           \
  bool is_om_number_##name##_by_kinds(OmObject* left, OmObject* right); \
  OM_INLINE bool is_om_number_##name(OmObject* left, OmObject* right) { \
    if (are_small_integers(left, right)) [[likely]] {                   \
      return to_bits(left) relation to_bits(right);                     \
    }                                                                   \
    return is_om_number_##name##_by_kinds(left, right);                 \
  }
OM_ORDERINGS(OM_DECLARE_COMPARISON)
// Unlike the orderings, this one is false for what is not a number, and does not raise.
OM_DECLARE_COMPARISON(equal, ==)
#undef OM_DECLARE_COMPARISON

// --- Text ---

const char* om_number_to_string(OmObject* number);
const char* om_integer_to_string(OmInteger integer);
const char* double_to_string(double decimal);
int count_unsigned_digits_length(std::uint64_t value);

// The decimal nearest to an unsigned text such as "0.5" or "602e21", on every platform: the C
// library of Windows gets long texts wrong.
double parse_decimal(std::string_view text);
