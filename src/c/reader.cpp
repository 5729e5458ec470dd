/*
 * Reads Omnel text by recursive descent. The first byte of a form picks its kind: a parenthesis
 * recurses, while the rest is gathered in the shared token and made into an object before another
 * token starts. Lookahead works by pushing bytes back into the one buffer, so
 * initialize_read_buffer must run before the first read: a buffer of size zero cannot grow by
 * doubling.
 */
#include "c/reader.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

#include "c/exception.h"
#include "c/number.h"
#include "c/platform.h"
#include "c/stream.h"
#include "c/string.h"
#include "c/symbol.h"

namespace {

// The token being read. Tokens do not nest, so they all share it.
TextBuffer token;

// --- Character classes ---

constexpr bool is_one_of(int byte, std::string_view bytes) {
  // Keeps EOF out before the cast to char.
  return byte > 0 && bytes.find(static_cast<char>(byte)) != bytes.npos;
}

// One test of a bit in place of a comparison with each: most bytes between forms are not blanks.
constexpr bool is_whitespace_character(int byte) {
  constexpr std::uint64_t blanks = std::uint64_t{1} << ' ' | std::uint64_t{1} << '\b' |
                                   std::uint64_t{1} << '\t' | std::uint64_t{1} << '\n' |
                                   std::uint64_t{1} << '\f' | std::uint64_t{1} << '\r';
  // As unsigned, EOF is far above a space, so the shift is made only for 0 to 32. A newline, 10,
  // finds bit 10 set.
  return static_cast<unsigned>(byte) <= ' ' && (blanks >> byte & 1) != 0;
}
constexpr bool is_left_parenthesis_character(int byte) { return byte == '('; }
constexpr bool is_right_parenthesis_character(int byte) { return byte == ')'; }
constexpr bool is_double_quotation_character(int byte) { return byte == '"'; }
constexpr bool is_plus_character(int byte) { return byte == '+'; }
constexpr bool is_minus_character(int byte) { return byte == '-'; }
constexpr bool is_numeric_character(int byte) { return byte >= '0' && byte <= '9'; }
constexpr bool is_lowercase_alphabet_character(int byte) { return byte >= 'a' && byte <= 'z'; }
constexpr bool is_uppercase_alphabet_character(int byte) { return byte >= 'A' && byte <= 'Z'; }

constexpr bool is_alphabet_character(int byte) {
  return is_lowercase_alphabet_character(byte) || is_uppercase_alphabet_character(byte);
}

constexpr bool is_non_alphanumeric_symbol_character(int byte) {
  return is_one_of(byte, "!#$%&'*+,-./:;<=>?_{}~@`");
}

bool is_symbol_character(int byte) {
  static constexpr auto table = [] {
    std::array<bool, 256> is_symbolic{};
    for (int code = 0; code < 256; code++) {
      is_symbolic[code] = is_alphabet_character(code) || is_numeric_character(code) ||
                          is_non_alphanumeric_symbol_character(code);
    }
    return is_symbolic;
  }();
  // EOF is ruled out first, as it would index before the table. Bytes from 128 up are not
  // symbolic, so they can stand only in strings.
  return byte != EOF && table[byte];
}

bool is_sign_character(int byte) { return is_plus_character(byte) || is_minus_character(byte); }

// --- Tokens ---

int peek_byte(FILE* file) {
  int byte = read_byte_with_buffer(file);
  unread_byte_with_buffer(byte);
  return byte;
}

// Appends to the token the bytes that `is_wanted` takes, which are never 0, and pushes back the
// first that it does not. The token's fields stay in locals while it has room: a store of a byte
// could change them, as far as the compiler knows, and they would be read again for each byte.
template <bool is_wanted(int)>
void collect_bytes(FILE* file) {
  int byte = read_byte_with_buffer(file);
  while (is_wanted(byte)) {
    // One place is kept for the closing zero. With an allocation of 16, the inner loop fills at
    // most 15 bytes; at length 15, or with nothing allocated yet, the append makes room instead.
    if (token.length + 1 >= token.allocation) {
      append_character_to_string(&token, static_cast<char>(byte));
      byte = read_byte_with_buffer(file);
      continue;
    }
    char* bytes = token.bytes;
    std::size_t length = token.length;
    std::size_t last = token.allocation - 1;
    for (; is_wanted(byte) && length < last; byte = read_byte_with_buffer(file)) {
      bytes[length++] = static_cast<char>(byte);
    }
    bytes[length] = '\0';
    token.length = length;
  }
  unread_byte_with_buffer(byte);
}

bool is_fraction_next(FILE* file) {
  int byte = read_byte_with_buffer(file);
  // Nothing is consumed: the byte after the dot is pushed back first and the dot second, so they
  // come out again in their order.
  bool is_fraction = is_dot_character(byte) && is_numeric_character(peek_byte(file));
  unread_byte_with_buffer(byte);
  return is_fraction;
}

// After the opening quote.
OmObject* read_string_string(FILE* file) {
  token.length = 0;
  for (int byte; !is_double_quotation_character(byte = read_byte_with_buffer(file));) {
    if (byte == EOF) throw_om_exception("String not closed");
    append_character_to_string(&token, static_cast<char>(byte));
  }
  return create_om_string_with_intern(get_text_view(token));
}

// The token holds the signs in front of it.
OmObject* read_string_symbol_and_boolean(FILE* file) {
  collect_bytes<is_symbol_character>(file);
  return intern_om_string(create_om_string_with_intern(get_text_view(token)));
}

// Likewise.
OmObject* read_string_number(FILE* file) {
  // Each minus flips the sign: --5 is 5 and +-5 is -5. The signs then shrink to one, as
  // parse_om_integer takes no more.
  bool is_negative = std::ranges::count_if(get_text_view(token), is_minus_character) % 2 == 1;
  token.length = 0;
  append_character_to_string(&token, is_negative ? '-' : '+');
  collect_bytes<is_numeric_character>(file);
  if (!is_dot_character(peek_byte(file))) {
    return create_om_number_l(parse_om_integer(get_text_view(token)));
  }
  // A dot without a digit after it makes the number a decimal, but belongs to the next token.
  if (is_fraction_next(file)) {
    append_character_to_string(&token, static_cast<char>(read_byte_with_buffer(file)));
    // A second dot ends the number: 1.2.3 reads as 1.2 and then .3.
    collect_bytes<is_numeric_character>(file);
  }
  double size = parse_decimal(get_text_view(token).substr(1));
  return create_om_number_d(is_negative ? -size : size);
}

OmObject* read_string_symbol_and_number_and_boolean(FILE* file) {
  token.length = 0;
  int byte;
  while (is_sign_character(byte = read_byte_with_buffer(file))) {
    append_character_to_string(&token, static_cast<char>(byte));
  }
  // Signs alone do not decide: -5 and -.5 are numbers, while - and -a are symbols.
  bool is_number = is_numeric_character(byte) ||
                   (is_dot_character(byte) && is_numeric_character(peek_byte(file)));
  unread_byte_with_buffer(byte);
  return is_number ? read_string_number(file) : read_string_symbol_and_boolean(file);
}

// --- Forms ---

// At level 0, reads one form. Deeper, reads the rest of a list.
OmObject* read_string_helper(FILE* file, int level) {
  // Each nested list takes another native frame, so the depth is checked at every level.
  check_stack_depth();
  ListBuilder list;
  for (;;) {
    int byte = read_byte_with_buffer(file);
    if (is_whitespace_character(byte)) continue;
    if (is_right_parenthesis_character(byte)) return finish_list(&list);
    if (byte == EOF) {
      // Input may end between forms, but not inside a list.
      if (level > 0) throw_om_exception("List not closed");
      return nullptr;
    }
    OmObject* form;
    if (is_left_parenthesis_character(byte)) {
      form = read_string_helper(file, level + 1);
    } else if (is_double_quotation_character(byte)) {
      form = read_string_string(file);
    } else if (is_symbol_character(byte)) {
      unread_byte_with_buffer(byte);
      form = read_string_symbol_and_number_and_boolean(file);
    } else {
      throw_om_exception("No parsing rules found");
    }
    if (level == 0) return form;
    append_element(&list, form);
  }
}

}  // namespace

void resize_read_buffer(std::size_t size) {
  auto* bytes = static_cast<int*>(vesk_malloc_pointer_free(size * sizeof(int)));
  // Only the bytes still waiting are copied, so the new size must not be below their count.
  std::copy_n(read_buffer, read_buffer_position, bytes);
  read_buffer = bytes;
  read_buffer_allocation_size = size;
}

void initialize_read_buffer() {
  // Set first, so that the resize copies nothing.
  read_buffer_position = 0;
  resize_read_buffer(100);
}

OmObject* read_string(OmObject* stream) {
  FILE* file = get_om_stream_file(stream);
  if (is_null(file)) throw_om_exception("Failed to read a byte from stream");
  return read_string_helper(file, 0);
}

void unread_bytes_with_buffer(std::string_view bytes) {
  for (; !bytes.empty(); bytes.remove_suffix(1)) {
    // Pushed last to first, so that "ab" is read again as a, then b. The cast keeps byte 255 from
    // looking like EOF.
    unread_byte_with_buffer(static_cast<unsigned char>(bytes.back()));
  }
}

OmInteger parse_om_integer(std::string_view text) {
  bool is_negative = text.starts_with('-');
  if (is_negative || text.starts_with('+')) text.remove_prefix(1);
  // A negative number may reach one further than a positive one.
  std::uint64_t limit = std::uint64_t{std::numeric_limits<OmInteger>::max()} + is_negative;
  std::uint64_t magnitude = 0;
  for (char byte : text) {
    if (!is_numeric_character(byte)) throw_om_exception("Invalid integer literal");
    unsigned digit = byte - '0';
    // Tested before multiplying, so that nothing overflows. Were the limit 127, the text 128 would
    // stop at its 8, since 12 is more than (127 - 8) / 10, which is 11; 127 would pass.
    if (magnitude > (limit - digit) / 10) throw_om_exception("Integer literal out of range");
    magnitude = 10 * magnitude + digit;
  }
  // Negated while unsigned, since the magnitude of the least integer does not fit the signed type.
  return static_cast<OmInteger>(is_negative ? -magnitude : magnitude);
}
