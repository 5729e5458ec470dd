/*
 * Turns bytes into interned string objects and builds plain texts in collected memory. A request
 * for a string first searches the weak table, and only a miss allocates an object and enters it.
 * The operations on objects check kinds, run the matching operation on texts, then intern the
 * result or pick a one-byte string made at start-up. The table must be initialised before the
 * predefined strings are registered, because initialising it empties it.
 */
#include "c/string.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "c/exception.h"
#include "c/number.h"

namespace {

StringTable string_table;

// Record, bytes and closing 0 share one block, so "abc" takes sizeof(String) + 4 bytes. The result
// is not yet interned, and must be entered in the table before anything compares it by identity.
OmObject* create_om_string(std::string_view text) {
  void* block = vesk_malloc_pointer_free(sizeof(String) + text.size() + 1);
  auto* string = new (block) String{{OM_TYPE_STRING}, text.size()};
  *std::ranges::copy(text, get_trailing<char>(string)).out = '\0';
  return string;
}

void require_non_empty(std::string_view text) {
  if (text.empty()) throw_om_exception("Should be a non-empty string");
}

}  // namespace

void initialize_string_table() {
  string_table = {};
  // An error message may be all that refers to a string.
  vesk_register_offset(sizeof(String));
}

StringTable* get_string_table() { return &string_table; }

// The hash only finds candidates; comparing the bytes decides. Null means that the text has no
// object yet.
OmObject* lookup_string_table(std::string_view text) {
  OmObject** entry = find_entry(string_table, hash_text(text),
                                [&](OmObject* string) { return get_string_view(string) == text; });
  return is_null(entry) ? nullptr : *entry;
}

void extend_string_table(std::string_view text, OmObject* string) {
  // Only the lack of memory can keep the table from growing, and that has one message. The table
  // may be full of strings that nothing holds any more, which a collection drops.
  if (insert_entry(string_table, hash_text(text), string)) return;
  vesk_collect();
  if (!insert_entry(string_table, hash_text(text), string)) {
    throw_om_exception(out_of_memory_message);
  }
}

// The lookup has to come first: extend_string_table does not look for an object that already has
// this text, and a second one would break equality by identity.
OmObject* create_om_string_with_intern(std::string_view text) {
  if (OmObject* known = lookup_string_table(text)) return known;
  OmObject* string = create_om_string(text);
  extend_string_table(text, string);
  return string;
}

void register_string_objects() {
#define OM_REGISTER_STRING(name, text) name##_string_object = create_om_string_with_intern(text);
  OM_PREDEFINED_STRINGS(OM_REGISTER_STRING)
#undef OM_REGISTER_STRING
  for (std::size_t code = 0; code < std::size(unit_string_objects); code++) {
    // The array is read as a C string, so code 65 gives "A", while code 0 gives the empty text and
    // thus the empty string registered above.
    const char text[] = {static_cast<char>(code), '\0'};
    unit_string_objects[code] = create_om_string_with_intern(text);
  }
}

void append_string(TextBuffer* buffer, std::string_view source) {
  std::size_t length = buffer->length + source.size();
  // The extra byte is for the closing 0. Growing doubles the new length, with a minimum of 32: 10
  // bytes put in an empty buffer allocate 32, and 25 more make 35 and allocate 70.
  if (buffer->allocation < length + 1) {
    std::size_t allocation = std::max<std::size_t>(2 * length, 32);
    auto* bytes = static_cast<char*>(vesk_malloc_pointer_free(allocation));
    // The old text must be copied before `bytes` is replaced. An empty buffer is viewed as "", so
    // its null pointer is not read.
    std::ranges::copy(get_text_view(*buffer), bytes);
    buffer->bytes = bytes;
    buffer->allocation = allocation;
  }
  *std::ranges::copy(source, buffer->bytes + buffer->length).out = '\0';
  buffer->length = length;
}

// Measures all the parts first, so that one allocation holds the whole text. The result is a plain
// text, not an interned string.
const char* join_texts(std::initializer_list<std::string_view> parts) {
  std::size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  auto* text = static_cast<char*>(vesk_malloc_pointer_free(length + 1));
  char* end = text;
  for (std::string_view part : parts) end = std::ranges::copy(part, end).out;
  *end = '\0';
  return text;
}

const char* concatenate_string(std::string_view left, std::string_view right) {
  return join_texts({left, right});
}

const char* string_to_double_quoted_string(std::string_view text) {
  return join_texts({"\"", text, "\""});
}

const char* get_double_quoted_string(OmObject* string) {
  return string_to_double_quoted_string(get_string_view(string));
}

const char* identity_to_string(const OmObject* object) {
  // Sixteen hexadecimal digits, padded with zeros, and the closing 0.
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016" PRIxPTR, reinterpret_cast<std::uintptr_t>(object));
  return join_texts({"{0x", digits, "}"});
}

// The result is a view into the same bytes, not a copy: "abc" gives "bc", and "a" gives an empty
// view.
std::string_view get_tail_string(std::string_view text) {
  require_non_empty(text);
  return text.substr(1);
}

std::string_view get_position_string(std::string_view text, OmInteger index) {
  // Positions count from 0, so "abc" accepts 0 to 2. The length is taken as signed to compare it
  // with a signed index.
  if (index < 0 || index >= std::ssize(text)) throw_om_exception("Invalid index");
  return text.substr(index, 1);
}

std::string_view code_point_to_string(OmInteger code) {
  if (code < 0) throw_om_exception("Should be a non-negative integer");
  return get_string_view(get_unit_om_string(static_cast<unsigned char>(code)));
}

OmInteger string_to_code_point(std::string_view text) {
  require_non_empty(text);
  // Without the cast, a byte above 127 would come out negative where char is signed.
  return static_cast<unsigned char>(text.front());
}

OmObject* get_tail_om_string(OmObject* string) {
  if (!is_om_string(string)) throw_om_exception("Parameter should be a string");
  return create_om_string_with_intern(get_tail_string(get_string_view(string)));
}

OmObject* concatenate_om_string(OmObject* left, OmObject* right) {
  if (!is_om_string(left) || !is_om_string(right)) throw_wrong_kind("cn", "two strings");
  // Interning makes identity enough to recognise the empty string, and the other operand is
  // returned without a copy or a lookup.
  if (left == get_empty_string_object()) return right;
  if (right == get_empty_string_object()) return left;
  return create_om_string_with_intern(
      concatenate_string(get_string_view(left), get_string_view(right)));
}

OmObject* get_position_om_string(OmObject* string, OmObject* index) {
  if (!is_om_string(string) || !is_om_number_l(index)) {
    throw_wrong_kind("pos", "a string and an integer");
  }
  return get_unit_om_string(
      get_position_string(get_string_view(string), get_om_number_number_l(index)).front());
}

OmObject* om_number_code_point_to_om_string(OmObject* code) {
  if (!is_om_number_l(code)) throw_wrong_kind("n->string", "an integer");
  // The view of the empty string still points at its terminating 0.
  return get_unit_om_string(*code_point_to_string(get_om_number_number_l(code)).data());
}

OmObject* om_string_to_om_number_code_point(OmObject* string) {
  if (!is_om_string(string)) throw_wrong_kind("string->n", "a string");
  return create_om_number_l(string_to_code_point(get_string_view(string)));
}
