#include "c/symbol.h"

#include <algorithm>

#include "c/boolean.h"
#include "c/exception.h"
#include "c/number.h"
#include "c/shortcut_kind.h"

namespace {

// A collection marks from the pinned symbols before anything else. Lists of symbols, such as the
// names of the user's definitions, would otherwise keep each symbol on the collector's mark stack
// until the list ended, and overflow it; once their symbols are marked, the lists go by without.
Symbol** pinned_symbols;
std::size_t pinned_count;
std::size_t pinned_capacity;

// A flag to clear when a function slot is next written.
struct SlotWatch {
  bool* is_intact;
  SlotWatch* next;
};

struct SymbolWatches {
  Symbol* symbol;
  SlotWatch* first;
};

// Strong, so that the collector sees the watches through it.
HashTable<SymbolWatches> watched_symbols;

SymbolWatches* find_watches(Symbol* symbol) {
  return find_entry(watched_symbols, hash_identity(symbol),
                    [&](const SymbolWatches& watches) { return watches.symbol == symbol; });
}

bool is_watched_by(const SymbolWatches* watches, const bool* is_intact) {
  for (SlotWatch* watch = watches->first; is_not_null(watch); watch = watch->next) {
    if (watch->is_intact == is_intact) return true;
  }
  return false;
}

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
  if (symbol->is_pinned) return;
  if (pinned_count == pinned_capacity) {
    std::size_t capacity = std::max<std::size_t>(1024, 2 * pinned_capacity);
    auto** block = static_cast<Symbol**>(vesk_calloc(capacity, sizeof(Symbol*)));
    if (is_null(block)) throw_om_exception(out_of_memory_message);
    std::copy_n(pinned_symbols, pinned_count, block);
    pinned_symbols = block;
    pinned_capacity = capacity;
    vesk_mark_first(reinterpret_cast<void* const* const*>(&pinned_symbols), &pinned_count);
  }
  pinned_symbols[pinned_count++] = symbol;
  symbol->is_pinned = true;
}

void set_om_symbol_function(OmObject* symbol_object, OmObject* function) {
  Symbol* symbol = get_symbol(symbol_object);
  pin_symbol(symbol);
  set_symbol_function(symbol, function);
  if (!symbol->is_watched) return;
  for (SlotWatch* watch = find_watches(symbol)->first; is_not_null(watch); watch = watch->next) {
    *watch->is_intact = false;
  }
  erase_entry(watched_symbols, hash_identity(symbol),
              [&](const SymbolWatches& watches) { return watches.symbol == symbol; });
  symbol->is_watched = false;
}

// A watched symbol is pinned, so that the slot watched is the one that a program reaches by name. A
// slot is watched once for each flag, however often it is asked to be.
void watch_function_slot(OmObject* symbol_object, bool* is_intact) {
  Symbol* symbol = get_symbol(symbol_object);
  pin_symbol(symbol);
  SlotWatch* watch = allocate(SlotWatch{is_intact, nullptr});
  if (SymbolWatches* watches = find_watches(symbol)) {
    if (!is_watched_by(watches, is_intact)) {
      watch->next = watches->first;
      watches->first = watch;
    }
  } else if (!insert_entry(watched_symbols, hash_identity(symbol), SymbolWatches{symbol, watch})) {
    throw_om_exception(out_of_memory_message);
  }
  symbol->is_watched = true;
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
