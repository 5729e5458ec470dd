// Shortcuts for the tests of a value's kind (integer?, symbol?, variable?, vector?, tuple?), and
// the classes of bytes of which the reader makes a name.
#pragma once

#include <cstdint>
#include <string_view>

#include "c/om.h"

// Below this magnitude the doublings of integer? and vesk.mod cannot leave the range.
inline constexpr OmInteger doubling_bound = OmInteger{1} << 60;

// vesk.tuple, the tag in slot 0 of a tuple.
OmObject* get_tuple_symbol();

// integer?
OmObject* om_integer_shortcut(OmObject* object);

// vesk.misc?, for an integer.
OmObject* om_misc_code_shortcut(OmObject* object);

// symbol? and variable?, for a symbol and for the kinds of value that they turn down at once.
OmObject* om_symbol_shortcut(OmObject* object);
OmObject* om_variable_shortcut(OmObject* object);

// What those two find of a symbol of this name, which its symbol keeps: a compiler asks them of
// every name that it meets, and the name's bytes lie in a block of their own.
enum NameClass : std::uint8_t { SYMBOL_NAME = 1, VARIABLE_NAME = 2 };
std::uint8_t classify_symbol_name(std::string_view name);

// vesk.<alphanums>: the bytes of letters and digits at the front of the input, and the rest, in
// one pass, where the steps parse each byte by a rule of its own and join their strings.
OmObject* om_alphanumerics_shortcut(OmObject* input);

// vector? and tuple?, which look at slot 0 of an absvector.
OmObject* om_vector_shortcut(OmObject* object);
OmObject* om_tuple_shortcut(OmObject* object);
