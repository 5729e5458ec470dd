// The reader of Omnel text: lists in parentheses, symbols, strings without escapes, numbers without
// exponents, and the two booleans. The reader of Vesk itself is part of the kernel.
#pragma once

#include <cstdio>
#include <string_view>

#include "c/om.h"

void initialize_read_buffer();

// The next form of an input stream, or null at the end of input.
OmObject* read_string(OmObject* stream);

// There is one push-back buffer, last in, first out, so each stream must be read to its end before
// the next. It can hold EOF as well as bytes.
int read_byte_with_buffer(FILE* file);
void unread_byte_with_buffer(int byte);
void unread_bytes_with_buffer(std::string_view bytes);

// An optional sign and decimal digits.
OmInteger parse_om_integer(std::string_view text);
