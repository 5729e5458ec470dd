// Global variables. Each is the value cell of a symbol; there is no table of them.
#pragma once

#include "c/symbol.h"

OM_INLINE OmObject* get_om_symbol_variable_value(OmObject* symbol) {
  return get_symbol_variable_value(get_symbol(symbol));
}

OM_INLINE void set_om_symbol_variable_value(OmObject* symbol, OmObject* value) {
  if (!get_symbol(symbol)->is_pinned) pin_symbol(get_symbol(symbol));
  set_symbol_variable_value(get_symbol(symbol), value);
}

// Null when the symbol has no value.
OmObject* find_variable_value(OmObject* symbol);

[[gnu::cold]] OmObject* get_variable_value_slowly(OmObject* name);
[[noreturn, gnu::cold]] void throw_unwritable_variable(OmObject* name);

// The primitive `value`.
OM_INLINE OmObject* get_variable_value(OmObject* name) {
  if (!is_om_symbol(name) || is_null(get_om_symbol_variable_value(name))) {
    return get_variable_value_slowly(name);
  }
  return get_om_symbol_variable_value(name);
}

// The primitive `set`.
OM_INLINE OmObject* set_variable_value(OmObject* name, OmObject* value) {
  if (!is_om_symbol(name)) throw_unwritable_variable(name);
  set_om_symbol_variable_value(name, value);
  return value;
}

// The variables that the runtime provides, with their first values.
// clang-format off
#define OM_GLOBAL_VARIABLES(X) \
  X(earmuff_language, "*language*", create_om_string_with_intern("C++")) \
  X(earmuff_implementation, "*implementation*", create_om_string_with_intern("C++")) \
  X(earmuff_os, "*os*", create_om_string_with_intern(operating_system_name)) \
  X(earmuff_home_directory, "*home-directory*", get_empty_string_object()) \
  X(earmuff_release, "*release*", create_om_string_with_intern("C++20")) \
  X(earmuff_port, "*port*", create_om_string_with_intern("veskrun-t19 0.1")) \
  X(earmuff_porters, "*porters*", create_om_string_with_intern("the Vesk maintainers")) \
  X(earmuff_stinput, "*stinput*", get_std_input_stream_object()) \
  X(earmuff_stoutput, "*stoutput*", get_std_output_stream_object()) \
  X(earmuff_sterror, "*sterror*", get_std_error_stream_object()) \
  X(earmuff_argv, "*argv*", list_of(create_om_string_with_intern("vesk")))
// clang-format on

#define OM_DECLARE_VARIABLE(name, text, value) OM_DECLARE_SYMBOL(name, text)
OM_GLOBAL_VARIABLES(OM_DECLARE_VARIABLE)
#undef OM_DECLARE_VARIABLE

void register_global_variables();
