// The reader of Omnel text: lists in parentheses, symbols, strings without escapes, numbers without
// exponents, and the two booleans. The reader of Vesk itself is part of the kernel.
#pragma once

#include <cstdio>
#include <string_view>

#include "c/om.h"
#include "c/platform.h"
#include "c/stream.h"

void initialize_read_buffer();

// The next form of an input stream, or null at the end of input.
OmObject* read_string(OmObject* stream);

// There is one push-back buffer, last in, first out, so each stream must be read to its end before
// the next. It can hold EOF as well as bytes. Reading and pushing back a byte are inlined into the
// reader's loops, which take each byte through them.
inline int* read_buffer;
inline std::size_t read_buffer_allocation_size;
inline std::size_t read_buffer_position;

void resize_read_buffer(std::size_t size);

inline int read_byte_with_buffer(FILE* file) {
  if (read_buffer_position > 0) return read_buffer[--read_buffer_position];
  int byte = get_file_byte(file);
  // Asking again tells a failure from the end of input.
  return byte != EOF ? byte : read_byte(file);
}

inline void unread_byte_with_buffer(int byte) {
  if (read_buffer_position == read_buffer_allocation_size) [[unlikely]] {
    resize_read_buffer(2 * read_buffer_allocation_size);
  }
  read_buffer[read_buffer_position++] = byte;
}

void unread_bytes_with_buffer(std::string_view bytes);

// An optional sign and decimal digits.
OmInteger parse_om_integer(std::string_view text);
