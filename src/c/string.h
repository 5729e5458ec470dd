// Strings are immutable bytes, never the byte 0, and interned: one object for each text, so that
// equal strings are identical. The table holds them weakly, or a long run would keep every string
// that it ever made.
//
// A "text" is a plain C string: a literal, the inside of a string, or a block of collected memory.
#pragma once

#include <initializer_list>
#include <string_view>

#include "c/khash.h"
#include "c/om.h"

// The bytes follow the record, and a 0 follows the bytes.
struct String : OmObject {
  std::size_t length;
};

OM_INLINE bool is_om_string(OmObject* object) { return is_record(object, OM_TYPE_STRING); }

OM_INLINE const char* get_string(OmObject* string) {
  return get_trailing<char>(static_cast<String*>(string));
}

OM_INLINE std::string_view get_string_view(OmObject* string) {
  return {get_string(string), static_cast<String*>(string)->length};
}

// --- Interning ---

using StringTable = HashTable<OmObject*, TABLE_WEAK>;

void initialize_string_table();
StringTable* get_string_table();
OmObject* lookup_string_table(std::string_view text);
void extend_string_table(std::string_view text, OmObject* string);

// The one way to get a string. The text is copied if it is new.
OmObject* create_om_string_with_intern(std::string_view text);

#define OM_PREDEFINED_STRINGS(X) X(empty, "") X(true, "true") X(false, "false") X(three_dots, "...")

#define OM_DECLARE_STRING(name, text)    \
  inline OmObject* name##_string_object; \
  inline OmObject* get_##name##_string_object() { return name##_string_object; }
OM_PREDEFINED_STRINGS(OM_DECLARE_STRING)
#undef OM_DECLARE_STRING

void register_string_objects();

// The string of one byte, or the empty string for the byte 0. They are all made at start-up.
inline OmObject* unit_string_objects[256];
OM_INLINE OmObject* get_unit_om_string(unsigned char byte) { return unit_string_objects[byte]; }

// --- Building texts ---

struct TextBuffer {
  char* bytes = nullptr;
  std::size_t length = 0;
  std::size_t allocation = 0;
};

void append_string(TextBuffer* buffer, std::string_view source);

// A byte 0 is dropped: a text ends at its first.
inline void append_character_to_string(TextBuffer* buffer, char byte) {
  if (byte == '\0') return;
  if (buffer->length + 1 >= buffer->allocation) [[unlikely]] {
    return append_string(buffer, {&byte, 1});
  }
  buffer->bytes[buffer->length++] = byte;
  buffer->bytes[buffer->length] = '\0';
}

inline const char* get_text(const TextBuffer& buffer) {
  return buffer.length == 0 ? "" : buffer.bytes;
}
inline std::string_view get_text_view(const TextBuffer& buffer) {
  return {get_text(buffer), buffer.length};
}

const char* join_texts(std::initializer_list<std::string_view> parts);
const char* concatenate_string(std::string_view left, std::string_view right);
const char* string_to_double_quoted_string(std::string_view text);
const char* get_double_quoted_string(OmObject* string);

// An object's address as its printed form shows it: "{0x00007f3a5c001230}".
const char* identity_to_string(const OmObject* object);

inline bool is_dot_character(int byte) { return byte == '.'; }

// --- Operations on texts ---

std::string_view get_tail_string(std::string_view text);
std::string_view get_position_string(std::string_view text, OmInteger index);
std::string_view code_point_to_string(OmInteger code);
OmInteger string_to_code_point(std::string_view text);

// --- The same on objects, as the primitives tlstr, cn, pos, n->string and string->n ---

OmObject* get_tail_om_string(OmObject* string);
OmObject* concatenate_om_string(OmObject* left, OmObject* right);
OmObject* get_position_om_string(OmObject* string, OmObject* index);
OmObject* om_number_code_point_to_om_string(OmObject* code);
OmObject* om_string_to_om_number_code_point(OmObject* string);
