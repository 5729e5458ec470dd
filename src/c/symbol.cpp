#include "c/symbol.h"

#include "c/boolean.h"
#include "c/exception.h"
#include "c/number.h"
#include "c/shortcut_kind.h"

// Not internal: nothing reads it but the collector, and the compiler must not find that out.
Symbol* pinned_symbols;

namespace {

constexpr std::string_view auto_increment_symbol_name_prefix = "G__";
std::uint64_t auto_increment_symbol_name_id;

SymbolTable symbol_table;

OmObject** find_symbol_entry(OmObject* name) {
  return find_entry(symbol_table, hash_identity(name),
                    [&](OmObject* symbol) { return get_om_symbol_name(symbol) == name; });
}

void forget_unreachable_names() {
  auto is_unreachable = [](OmObject* object) { return !vesk_is_reachable(object); };
  erase_entries(*get_symbol_table(), is_unreachable);
  erase_entries(*get_string_table(), is_unreachable);
}

}  // namespace

void pin_symbol(Symbol* symbol) {
  if (std::exchange(symbol->is_pinned, true)) return;
  symbol->next_pinned = std::exchange(pinned_symbols, symbol);
}

void set_om_symbol_function(OmObject* symbol_object, OmObject* function) {
  Symbol* symbol = get_symbol(symbol_object);
  pin_symbol(symbol);
  set_symbol_function(symbol, function);
  for (; is_not_null(symbol->watches); symbol->watches = symbol->watches->next) {
    *symbol->watches->is_intact = false;
  }
}

void watch_function_slot(OmObject* symbol_object, bool* is_intact) {
  Symbol* symbol = get_symbol(symbol_object);
  symbol->watches = allocate(SlotWatch{is_intact, symbol->watches});
  *is_intact = true;
}

Symbol* create_symbol(OmObject* name) {
  auto* symbol = create_om_object<Symbol>(OM_TYPE_SYMBOL);
  set_symbol_name(symbol, name);
  symbol->name_classes = classify_symbol_name(get_string_view(name));
  return symbol;
}

OmObject* create_om_symbol(OmObject* name) { return create_symbol(name); }

OmObject* create_om_symbol_by_name(std::string_view text) {
  return create_om_symbol(create_om_string_with_intern(text));
}

void initialize_symbol_table() {
  symbol_table = {};
  vesk_set_weak_sweep(forget_unreachable_names);
}

SymbolTable* get_symbol_table() { return &symbol_table; }

OmObject* lookup_symbol_table(OmObject* name) {
  OmObject** entry = find_symbol_entry(name);
  return is_null(entry) ? nullptr : *entry;
}

void extend_symbol_table(OmObject* name, OmObject* symbol) {
  if (OmObject** entry = find_symbol_entry(name)) {
    *entry = symbol;
  } else if (!insert_entry(symbol_table, hash_identity(name), symbol)) {
    // The table may be full of symbols that nothing holds any more, which a collection drops.
    vesk_collect();
    if (!insert_entry(symbol_table, hash_identity(name), symbol)) {
      throw_om_exception(out_of_memory_message);
    }
  }
}

OmObject* get_or_create_symbol(OmObject* name) {
  if (OmObject* known = lookup_symbol_table(name)) return known;
  OmObject* symbol = create_om_symbol(name);
  extend_symbol_table(name, symbol);
  return symbol;
}

OmObject* get_or_create_symbol_by_name_c(std::string_view text) {
  return get_or_create_symbol(create_om_string_with_intern(text));
}

OmObject* intern_om_string(OmObject* name) {
  if (!is_om_string(name)) throw_om_exception("Should be a string object");
  if (name == get_true_string_object()) return get_true_boolean_object();
  if (name == get_false_string_object()) return get_false_boolean_object();
  return get_or_create_symbol(name);
}

const char* create_auto_increment_symbol_name() {
  auto id = static_cast<OmInteger>(++auto_increment_symbol_name_id);
  return concatenate_string(auto_increment_symbol_name_prefix, om_integer_to_string(id));
}

OmObject* create_auto_increment_om_symbol() {
  return create_om_symbol_by_name(create_auto_increment_symbol_name());
}

Vector* create_auto_increment_om_symbols(OmSize size) {
  Vector* symbols = create_vector(size);
  for (OmObject*& symbol : elements_of(symbols)) symbol = create_auto_increment_om_symbol();
  return symbols;
}
