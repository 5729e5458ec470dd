/*
 * Holds the slower paths of reading a global variable, the error for an unwritable name, and the
 * set-up of the runtime's own variables.
 */
#include "c/variable.h"

#include "c/exception.h"
#include "c/indexed_list.h"
#include "c/object.h"
#include "c/stream.h"

// An empty cell does not yet mean an undefined variable: release_withheld_list is asked before the
// caller gives up.
OmObject* find_variable_value(OmObject* symbol) {
  OmObject* value = get_om_symbol_variable_value(symbol);
  return is_null(value) ? release_withheld_list(symbol) : value;
}

OmObject* get_variable_value_slowly(OmObject* name) {
  if (!is_om_symbol(name)) {
    throw_om_exception(
        {"Failed to get a value of ", om_object_to_string(name), ", which is not a symbol"});
  }
  if (OmObject* value = find_variable_value(name)) return value;
  throw_om_exception("Undefined variable");
}

void throw_unwritable_variable(OmObject* name) {
  throw_om_exception(
      {"Failed to set value to ", om_object_to_string(name), ", which is not a symbol"});
}

void register_global_variables() {
// The symbol pointer must be set first, because the value is stored through it.
#define OM_REGISTER_VARIABLE(name, text, value)                \
  name##_symbol_object = get_or_create_symbol_by_name_c(text); \
  set_om_symbol_variable_value(name##_symbol_object, value);
  OM_GLOBAL_VARIABLES(OM_REGISTER_VARIABLE)
#undef OM_REGISTER_VARIABLE
}
