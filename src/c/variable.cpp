#include "c/variable.h"

#include "c/exception.h"
#include "c/object.h"
#include "c/stream.h"

void throw_unreadable_variable(OmObject* name) {
  if (is_om_symbol(name)) throw_om_exception("Undefined variable");
  throw_om_exception(
      {"Failed to get a value of ", om_object_to_string(name), ", which is not a symbol"});
}

void throw_unwritable_variable(OmObject* name) {
  throw_om_exception(
      {"Failed to set value to ", om_object_to_string(name), ", which is not a symbol"});
}

void register_global_variables() {
#define OM_REGISTER_VARIABLE(name, text, value)                \
  name##_symbol_object = get_or_create_symbol_by_name_c(text); \
  set_om_symbol_variable_value(name##_symbol_object, value);
  OM_GLOBAL_VARIABLES(OM_REGISTER_VARIABLE)
#undef OM_REGISTER_VARIABLE
}
