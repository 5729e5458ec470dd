/*
 * Answers string, symbol and format operations by one pass over the bytes, with no decoding of
 * characters. Each shortcut first checks the kinds of its arguments, since the views it then takes
 * hold only for those kinds. A null result means that the case is not handled here; the two
 * package tests instead answer false for a name that is no string. Formats are taken in two
 * stages: plain text is moved in bulk here, while a directive at the very front is left to the
 * caller.
 */
#include "c/shortcut_text.h"

#include "c/auxiliary.h"
#include "c/boolean.h"
#include "c/compiled_kernel.h"
#include "c/number.h"
#include "c/string.h"
#include "c/symbol.h"

namespace {

// The list of what `element` makes of each byte of a string, or null for anything else.
template <typename Element>
OmObject* list_each_byte(OmObject* string, Element element) {
  if (!is_om_string(string)) return nullptr;
  ListBuilder list;
  for (unsigned char byte : get_string_view(string)) append_element(&list, element(byte));
  return finish_list(&list);
}

}  // namespace

OmObject* om_explode_shortcut(OmObject* string) {
  return list_each_byte(string, [](unsigned char byte) { return get_unit_om_string(byte); });
}

OmObject* om_string_bytes_shortcut(OmObject* string) {
  return list_each_byte(string, [](unsigned char byte) { return create_om_number_l(byte); });
}

OmObject* om_string_byte_shortcut(OmObject* string, OmObject* index) {
  static OmObject* const end = get_or_create_symbol_by_name_c("vesk.eos");
  if (!is_om_string(string) || !is_small_integer(index)) return nullptr;
  std::string_view text = get_string_view(string);
  OmInteger at = get_small_integer(index);
  // A position outside the string is an answer and not a refusal: for "abc", 2 gives 99, while 3
  // and -1 both give the end mark.
  if (at < 0 || at >= std::ssize(text)) return end;
  // Without the cast, a byte above 127 would come out negative where char is signed.
  return create_om_number_l(static_cast<unsigned char>(text[at]));
}

// A gensym's number is a string of its own in the steps, and every string is interned.
OmObject* om_concat_shortcut(OmObject* front, OmObject* back) {
  if (!is_om_symbol(front)) return nullptr;
  std::string_view back_text;
  if (is_om_symbol(back)) {
    back_text = get_om_symbol_text(back);
  } else if (is_om_number_l(back)) {
    back_text = om_integer_to_string(get_om_number_number_l(back));
  } else {
    return nullptr;
  }
  return intern_om_string(
      create_om_string_with_intern(join_texts({get_om_symbol_text(front), back_text})));
}

// --- Formats ---

namespace {

constexpr std::string_view directive_letters = "ARS";

// Where the first ~A, ~R or ~S begins, or the length of the text.
std::size_t find_directive(std::string_view text) {
  // Stopping one short of the end keeps the look at the next byte in range, so a lone ~ at the end
  // counts as plain text.
  for (std::size_t at = 0; at + 1 < text.size(); at++) {
    if (text[at] == '~' && directive_letters.find(text[at + 1]) != std::string_view::npos) {
      return at;
    }
  }
  return text.size();
}

}  // namespace

OmObject* om_insert_shortcut(OmObject* argument, OmObject* format, OmObject* done) {
  if (!is_om_string(format) || !is_om_string(done)) return nullptr;
  std::string_view text = get_string_view(format);
  std::size_t at = find_directive(text);
  // Zero means a directive at the front or an empty format; neither has bytes to move.
  if (at == 0) return nullptr;
  OmObject* moved =
      create_om_string_with_intern(join_texts({get_string_view(done), text.substr(0, at)}));
  // With no directive the argument goes unused. Otherwise "ab~Ac" with "x" done goes on as "~Ac"
  // with "xab", so the next call finds its directive at 0.
  if (at == text.size()) return moved;
  static OmObject* const self = get_or_create_symbol_by_name_c("vesk.insert-h");
  return call_by_name(self, argument, create_om_string_with_intern(text.substr(at)), moved);
}

OmObject* om_line_break_shortcut(OmObject* format) {
  if (!is_om_string(format)) return nullptr;
  std::string_view text = get_string_view(format);
  if (text.find("~%") == std::string_view::npos) return format;
  TextBuffer broken;
  for (std::size_t at = 0; at < text.size(); at++) {
    bool is_break = text[at] == '~' && at + 1 < text.size() && text[at + 1] == '%';
    append_character_to_string(&broken, is_break ? '\n' : text[at]);
    // Steps over the % as well, so "a~%b" gives three bytes.
    at += is_break;
  }
  return create_om_string_with_intern(get_text_view(broken));
}

// --- Names in packages ---

namespace {

bool is_in_package(std::string_view package, OmObject* name) {
  if (!is_om_string(name)) return false;
  std::string_view text = get_string_view(name);
  // The size test comes first, as it keeps the index in range: "vesk.x" passes, "vesk" and
  // "veskx.y" do not.
  return text.size() > package.size() && text.starts_with(package) && text[package.size()] == '.';
}

}  // namespace

OmObject* om_internal_to_vesk_shortcut(OmObject* name) {
  return create_om_boolean(is_in_package("vesk", name));
}

OmObject* om_internal_to_package_shortcut(OmObject* package, OmObject* name) {
  return create_om_boolean(is_om_string(package) && is_in_package(get_string_view(package), name));
}

// --- Reading ---

OmObject* om_items_shortcut(OmObject* input) {
  static OmObject* const loop = get_or_create_symbol_by_name_c("vesk.read-items");
  return call_by_name(loop, input);
}
