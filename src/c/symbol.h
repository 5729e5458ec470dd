// Symbols: interned names, each with a function slot and a value cell.
//
// A symbol that has neither a function nor a value, and that nothing refers to, cannot be told from
// one interned anew, so the table holds symbols weakly and only the others are pinned.
#pragma once

#include <cstdint>
#include <string_view>

#include "c/khash.h"
#include "c/om.h"
#include "c/string.h"
#include "c/vector.h"

// A program makes symbols by the hundred thousand, and every walk over its code reads them, so the
// record holds only what is read often. The few symbols whose function slots are watched find their
// watches in a table of their own.
struct Symbol : OmObject {
  bool is_pinned;
  bool is_watched;
  std::uint8_t name_classes;  // What `symbol?` and `variable?` find of the name (shortcut_kind.h).
  // Whether another entry of a scope binds it where `binding` cannot tell (analyser.cpp).
  bool is_bound_again;
  OmObject* name;
  OmObject* function;           // Null while there is none.
  OmObject* variable_value;     // Likewise.
  const struct Scope* binding;  // The first entry of a scope that bound it.
};
static_assert(sizeof(Symbol) == 48);

OM_RECORD_KIND(Symbol, symbol, OM_TYPE_SYMBOL)
OM_FIELD_ACCESSORS(Symbol, symbol, name)
OM_FIELD_ACCESSORS(Symbol, symbol, function)
OM_FIELD_ACCESSORS(Symbol, symbol, variable_value)

OM_INLINE OmObject* get_om_symbol_name(OmObject* symbol) {
  return get_symbol_name(get_symbol(symbol));
}

inline std::string_view get_om_symbol_text(OmObject* symbol) {
  return get_string_view(get_om_symbol_name(symbol));
}

OM_INLINE OmObject* get_om_symbol_function(OmObject* symbol) {
  return get_symbol_function(get_symbol(symbol));
}

void set_om_symbol_function(OmObject* symbol, OmObject* function);

// Sets the flag, and clears it as soon as the symbol's function slot is written. Code that runs a
// known function in place tests such a flag, and calls by name once it is clear.
void watch_function_slot(OmObject* symbol, bool* is_intact);

void pin_symbol(Symbol* symbol);

// These make a symbol without entering it in the table.
Symbol* create_symbol(OmObject* name);
OmObject* create_om_symbol(OmObject* name);
OmObject* create_om_symbol_by_name(std::string_view text);

// --- Interning ---

using SymbolTable = HashTable<OmObject*, TABLE_WEAK>;

void initialize_symbol_table();
SymbolTable* get_symbol_table();
OmObject* lookup_symbol_table(OmObject* name);
void extend_symbol_table(OmObject* name, OmObject* symbol);

OmObject* get_or_create_symbol(OmObject* name);
OmObject* get_or_create_symbol_by_name_c(std::string_view text);

// As the primitive `intern` and the reader have it: "true" and "false" name the booleans.
OmObject* intern_om_string(OmObject* name);

// --- Fresh symbols: G__1, G__2 and so on, distinct from every interned one ---

const char* create_auto_increment_symbol_name();
OmObject* create_auto_increment_om_symbol();
Vector* create_auto_increment_om_symbols(OmSize size);
