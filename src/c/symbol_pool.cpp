/*
 * Interns the predefined symbols, list by list, and stores each in its global variable. The string
 * and symbol tables must be initialised first, since initialising them later would forget these
 * entries.
 */
#include "c/symbol_pool.h"

#include "c/symbol.h"

namespace {

// A name already in the table yields its existing symbol, not a second one.
#define OM_REGISTER_SYMBOL(name, text) name##_symbol_object = get_or_create_symbol_by_name_c(text);

// clang-format off
void register_primitive_symbol_objects() { OM_PRIMITIVE_SYMBOLS(OM_REGISTER_SYMBOL) }
void register_stream_symbol_objects() { OM_STREAM_SYMBOLS(OM_REGISTER_SYMBOL) }
void register_system_symbol_objects() { OM_SYSTEM_SYMBOLS(OM_REGISTER_SYMBOL) }
void register_overwrite_symbol_objects() { OM_OVERWRITE_SYMBOLS(OM_REGISTER_SYMBOL) }
void register_extension_symbol_objects() { OM_EXTENSION_SYMBOLS(OM_REGISTER_SYMBOL) }
// clang-format on

}  // namespace

void register_symbol_objects() {
  register_primitive_symbol_objects();
  register_stream_symbol_objects();
  register_system_symbol_objects();
  register_overwrite_symbol_objects();
  register_extension_symbol_objects();
}
