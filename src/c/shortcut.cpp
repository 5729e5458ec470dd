#include "c/shortcut.h"

#include <cmath>
#include <optional>
#include <utility>

#include "c/auxiliary.h"
#include "c/boolean.h"
#include "c/compiled_kernel.h"
#include "c/environment.h"
#include "c/exception.h"
#include "c/number.h"
#include "c/primitive.h"
#include "c/string.h"
#include "c/symbol.h"
#include "c/variable.h"
#include "c/vector.h"

namespace {

// Below this magnitude the doublings of integer? and vesk.mod cannot leave the range.
constexpr OmInteger doubling_bound = OmInteger{1} << 60;

bool is_uppercase_code(unsigned char byte) { return byte >= 'A' && byte <= 'Z'; }

bool is_misc_code(unsigned char byte) {
  constexpr std::string_view others = "-.><?*=+/_!@$~&%'#`";
  return others.find(static_cast<char>(byte)) != std::string_view::npos;
}

bool is_alpha_code(unsigned char byte) {
  return (byte >= 'a' && byte <= 'z') || is_uppercase_code(byte) || is_misc_code(byte);
}

bool is_alphanumeric_code(unsigned char byte) {
  return is_alpha_code(byte) || (byte >= '0' && byte <= '9');
}

// A name that begins with a byte that passes `begins` and goes on with letters and digits.
template <typename Begins>
bool is_name_of_kind(std::string_view name, Begins begins) {
  if (name.empty() || !begins(static_cast<unsigned char>(name[0]))) return false;
  for (unsigned char byte : name.substr(1)) {
    if (!is_alphanumeric_code(byte)) return false;
  }
  return true;
}

bool is_turned_down_at_once(OmObject* object) {
  return is_om_boolean(object) || is_om_number(object) || is_om_string(object) ||
         is_non_empty_om_list(object);
}

enum Lookup { LOOKUP_FOUND, LOOKUP_MISSING, LOOKUP_UNKNOWN };

bool is_property_key(OmObject* key, OmObject* object, OmObject* pointer) {
  if (!is_non_empty_om_list(key)) return false;
  OmObject* rest = get_tail_om_list(key);
  return is_non_empty_om_list(rest) && is_empty_om_list(get_tail_om_list(rest)) &&
         is_om_object_equal(object, get_head_om_list(key)) &&
         is_om_object_equal(pointer, get_head_om_list(rest));
}

// What get finds in a property vector, as far as it can be told without printing or raising.
Lookup look_up_property(OmObject* object, OmObject* pointer, OmObject* vector, OmObject** value) {
  if (!is_om_vector(vector) || get_om_vector_size(vector) < 2) return LOOKUP_UNKNOWN;
  OmObject* limit = read_vector_slot(get_vector(vector), 0);
  OmObject* key = om_hashkey_shortcut(object);
  if (is_null(key) || !are_small_integers(limit, key) || get_small_integer(limit) < 1) {
    return LOOKUP_UNKNOWN;
  }
  OmInteger slot = get_small_integer(key) % get_small_integer(limit);
  if (slot == 0) slot = 1;
  if (slot >= get_om_vector_size(vector)) return LOOKUP_UNKNOWN;
  OmObject* bucket = read_vector_slot(get_vector(vector), slot);
  if (bucket == get_vesk_fail_symbol_object()) return LOOKUP_MISSING;
  for (; is_non_empty_om_list(bucket); bucket = get_tail_om_list(bucket)) {
    OmObject* entry = get_head_om_list(bucket);
    if (is_non_empty_om_list(entry) && is_property_key(get_head_om_list(entry), object, pointer)) {
      *value = get_tail_om_list(entry);
      return LOOKUP_FOUND;
    }
  }
  return is_empty_om_list(bucket) ? LOOKUP_MISSING : LOOKUP_UNKNOWN;
}

OmObject* get_tuple_symbol() {
  static OmObject* const tuple = get_or_create_symbol_by_name_c("vesk.tuple");
  return tuple;
}

}  // namespace

OmObject* om_integer_shortcut(OmObject* object) {
  if (!is_om_number(object)) return get_false_boolean_object();
  if (is_om_number_l(object)) {
    OmInteger integer = get_om_number_number_l(object);
    return integer > -doubling_bound && integer < doubling_bound ? get_true_boolean_object()
                                                                 : nullptr;
  }
  double decimal = get_om_number_number_d(object);
  if (!(std::fabs(decimal) < 0x1p62)) return nullptr;
  return create_om_boolean(decimal == std::trunc(decimal));
}

// An integer outside the range of a byte is in no class of bytes.
OmObject* om_misc_code_shortcut(OmObject* object) {
  if (!is_om_number_l(object)) return nullptr;
  OmInteger code = get_om_number_number_l(object);
  return create_om_boolean(code >= 0 && code < 256 &&
                           is_misc_code(static_cast<unsigned char>(code)));
}

namespace {

// The list of what `element` makes of each byte of a string, or null for anything else.
template <typename Element>
OmObject* list_each_byte(OmObject* string, Element element) {
  if (!is_om_string(string)) return nullptr;
  ListBuilder list;
  for (unsigned char byte : get_string_view(string)) append_element(&list, element(byte));
  return finish_list(&list);
}

}  // namespace

OmObject* om_explode_shortcut(OmObject* string) {
  return list_each_byte(string, [](unsigned char byte) { return get_unit_om_string(byte); });
}

OmObject* om_string_bytes_shortcut(OmObject* string) {
  return list_each_byte(string, [](unsigned char byte) { return create_om_number_l(byte); });
}

OmObject* om_hashkey_shortcut(OmObject* object) {
  std::string_view text;
  if (is_om_string(object)) {
    text = get_string_view(object);
  } else if (is_om_symbol(object) && object != get_vesk_fail_symbol_object()) {
    text = get_string_view(get_om_symbol_name(object));
  } else if (is_om_number(object) || is_om_boolean(object)) {
    text = get_string_view(om_str(object));
  } else {
    return nullptr;
  }
  // Zeros are skipped, and a large key grows by addition only, so that it cannot overflow.
  OmInteger key = 1;
  for (unsigned char byte : text) {
    if (byte == 0) continue;
    key = key > 10000000000 ? key + byte : key * byte;
  }
  return create_om_number_l(key);
}

OmObject* om_mod_shortcut(OmObject* number, OmObject* divisor) {
  if (!are_small_integers(number, divisor)) return nullptr;
  OmInteger dividend = get_small_integer(number);
  OmInteger modulus = get_small_integer(divisor);
  if (dividend < 0 || dividend >= doubling_bound || modulus < 1) return nullptr;
  return create_om_number_l(dividend % modulus);
}

OmObject* om_get_shortcut(OmObject* object, OmObject* pointer, OmObject* vector) {
  OmObject* value = nullptr;
  return look_up_property(object, pointer, vector, &value) == LOOKUP_FOUND ? value : nullptr;
}

OmObject* om_arity_shortcut(OmObject* name) {
  static OmObject* const pointer = get_or_create_symbol_by_name_c("arity");
  static OmObject* const table = get_or_create_symbol_by_name_c("*property-vector*");
  OmObject* vector = get_om_symbol_variable_value(table);
  if (is_null(vector)) return nullptr;
  OmObject* value = nullptr;
  switch (look_up_property(name, pointer, vector, &value)) {
    case LOOKUP_FOUND:
      return value;
    case LOOKUP_MISSING:
      return create_om_number_l(-1);
    case LOOKUP_UNKNOWN:
      return nullptr;
  }
  return nullptr;
}

OmObject* om_symbol_shortcut(OmObject* object) {
  if (is_turned_down_at_once(object) || is_empty_om_list(object)) return get_false_boolean_object();
  if (!is_om_symbol(object)) return nullptr;
  std::string_view name = get_string_view(get_om_symbol_name(object));
  bool is_punctuation =
      name.size() == 1 && std::string_view("{}:;,").find(name[0]) != std::string_view::npos;
  return create_om_boolean(is_punctuation || is_name_of_kind(name, is_alpha_code));
}

OmObject* om_variable_shortcut(OmObject* object) {
  if (is_turned_down_at_once(object)) return get_false_boolean_object();
  if (!is_om_symbol(object)) return nullptr;
  return create_om_boolean(
      is_name_of_kind(get_string_view(get_om_symbol_name(object)), is_uppercase_code));
}

OmObject* om_string_byte_shortcut(OmObject* string, OmObject* index) {
  static OmObject* const end = get_or_create_symbol_by_name_c("vesk.eos");
  if (!is_om_string(string) || !is_small_integer(index)) return nullptr;
  std::string_view text = get_string_view(string);
  OmInteger at = get_small_integer(index);
  if (at < 0 || at >= std::ssize(text)) return end;
  return create_om_number_l(static_cast<unsigned char>(text[at]));
}

// --- Formats ---

namespace {

constexpr std::string_view directive_letters = "ARS";

// Where the first ~A, ~R or ~S begins, or the length of the text.
std::size_t find_directive(std::string_view text) {
  for (std::size_t at = 0; at + 1 < text.size(); at++) {
    if (text[at] == '~' && directive_letters.find(text[at + 1]) != std::string_view::npos) {
      return at;
    }
  }
  return text.size();
}

}  // namespace

OmObject* om_insert_shortcut(OmObject* argument, OmObject* format, OmObject* done) {
  if (!is_om_string(format) || !is_om_string(done)) return nullptr;
  std::string_view text = get_string_view(format);
  std::size_t at = find_directive(text);
  if (at == 0) return nullptr;
  OmObject* moved =
      create_om_string_with_intern(join_texts({get_string_view(done), text.substr(0, at)}));
  if (at == text.size()) return moved;
  static OmObject* const self = get_or_create_symbol_by_name_c("vesk.insert-h");
  return call_by_name(self, argument, create_om_string_with_intern(text.substr(at)), moved);
}

OmObject* om_line_break_shortcut(OmObject* format) {
  if (!is_om_string(format)) return nullptr;
  std::string_view text = get_string_view(format);
  if (text.find("~%") == std::string_view::npos) return format;
  TextBuffer broken;
  for (std::size_t at = 0; at < text.size(); at++) {
    bool is_break = text[at] == '~' && at + 1 < text.size() && text[at + 1] == '%';
    append_character_to_string(&broken, is_break ? '\n' : text[at]);
    at += is_break;
  }
  return create_om_string_with_intern(get_text_view(broken));
}

// --- Printed forms ---

namespace {

struct Printing {
  OmObject* mode;
  OmInteger budget;
  TextBuffer text;
  // Found at the first tuple, since no code of a program runs while a value is rendered here.
  std::optional<bool> has_kernel_tuple_hook;
};

OmObject* name_symbol(const char* name) { return get_or_create_symbol_by_name_c(name); }

bool render(Printing& printing, OmObject* object);

// The printer's budget, when it is an integer.
bool read_budget(OmInteger* budget) {
  static OmObject* const variable = name_symbol("*maximum-print-sequence-size*");
  OmObject* value = get_om_symbol_variable_value(variable);
  if (is_null(value) || !is_small_integer(value)) return false;
  *budget = get_small_integer(value);
  return true;
}

bool render_items(Printing& printing, OmObject* list, OmInteger budget) {
  for (; !is_empty_om_list(list); budget--) {
    if (budget == 0) {
      append_string(&printing.text, "... etc");
      return true;
    }
    if (!is_non_empty_om_list(list)) {
      append_string(&printing.text, "| ");
      return render(printing, list);
    }
    if (!render(printing, get_head_om_list(list))) return false;
    list = get_tail_om_list(list);
    if (!is_empty_om_list(list)) append_string(&printing.text, " ");
  }
  return true;
}

bool render_list(Printing& printing, OmObject* list) {
  static OmObject* const round = name_symbol("vesk.r");
  OmInteger budget;
  if (!read_budget(&budget)) return false;
  bool is_round = printing.mode == round;
  append_string(&printing.text, is_round ? "(" : "[");
  if (!render_items(printing, list, budget)) return false;
  append_string(&printing.text, is_round ? ")" : "]");
  return true;
}

// Whether slot 0 makes the vector one that a hook prints; false too when that cannot be told here.
bool has_no_hook(OmObject* first) {
  static OmObject* const variable = name_symbol("vesk.pvar");
  static OmObject* const arity = name_symbol("arity");
  static OmObject* const properties = name_symbol("*property-vector*");
  if (first == get_tuple_symbol() || first == variable) return false;
  if (is_om_vector(first) || is_om_number(first)) return true;
  OmObject* table = get_om_symbol_variable_value(properties);
  OmObject* count = nullptr;
  return is_not_null(table) && look_up_property(first, arity, table, &count) == LOOKUP_MISSING;
}

// The lambda table's closure for tuples, as the kernel's own set-up made it.
OmObject* kernel_tuple_hook;

// The first entry of an association list whose key is the symbol, as assoc finds it, or else the
// empty list.
OmObject* find_symbol_entry(OmObject* symbol, OmObject* list) {
  for (; is_non_empty_om_list(list); list = get_tail_om_list(list)) {
    OmObject* entry = get_head_om_list(list);
    // A symbol is equal only to itself.
    if (is_non_empty_om_list(entry) && get_head_om_list(entry) == symbol) return entry;
  }
  return get_empty_om_list();
}

// What fn gives for vesk.tuple, or null where that cannot be told here. Where the variable holds
// the lambda table, it is searched from the front, as assoc searches it: the index would be made
// anew for a table that a program has just set.
OmObject* find_tuple_hook() {
  static OmObject* const table = name_symbol("vesk.*lambdatable*");
  OmObject* tuple = get_tuple_symbol();
  OmObject* arity = om_arity_shortcut(tuple);
  if (is_null(arity) || is_om_number_equal(arity, create_om_number_l(0))) return nullptr;
  OmObject* list = get_om_symbol_variable_value(table);
  OmObject* entry = is_null(list) ? om_indexed_assoc(tuple, table) : find_symbol_entry(tuple, list);
  return is_non_empty_om_list(entry) ? get_tail_om_list(entry) : nullptr;
}

// The hook of a tuple is what fn gives for vesk.tuple. While that is the kernel's own closure, it
// calls vesk.tuple, which shows both components quoted; but a program may have given the name an
// arity of 0, or set the lambda table to one with another entry for it.
bool render_tuple(Printing& printing, Vector* tuple) {
  static OmObject* const quoted = name_symbol("vesk.s");
  if (!printing.has_kernel_tuple_hook) {
    printing.has_kernel_tuple_hook =
        is_not_null(kernel_tuple_hook) && find_tuple_hook() == kernel_tuple_hook;
  }
  if (get_vector_size(tuple) < 3 || !*printing.has_kernel_tuple_hook) return false;
  OmObject* mode = std::exchange(printing.mode, quoted);
  append_string(&printing.text, "(@p ");
  bool is_rendered = render(printing, read_vector_slot(tuple, 1));
  append_string(&printing.text, " ");
  is_rendered = is_rendered && render(printing, read_vector_slot(tuple, 2));
  append_string(&printing.text, ")");
  printing.mode = mode;
  return is_rendered;
}

bool render_vector(Printing& printing, OmObject* vector) {
  static OmObject* const out_of_bounds = name_symbol("vesk.out-of-bounds");
  Vector* slots = get_vector(vector);
  OmSize size = get_vector_size(slots);
  if (size == 0) return false;
  OmObject* first = read_vector_slot(slots, 0);
  if (first == get_tuple_symbol()) return render_tuple(printing, slots);
  if (!has_no_hook(first)) return false;
  bool is_standard =
      is_om_number(first) && is_om_number_greater_or_equal(first, create_om_number_l(0));
  OmInteger budget;
  if (!read_budget(&budget)) return false;
  append_string(&printing.text, is_standard ? "<" : "<<");
  for (OmSize slot = is_standard ? 1 : 0;; slot++, budget--) {
    if (budget == 0) {
      append_string(&printing.text, "... etc");
      break;
    }
    OmObject* item = slot < size ? read_vector_slot(slots, slot) : out_of_bounds;
    if (item == out_of_bounds) break;
    if (!render(printing, item)) return false;
    OmObject* next = slot + 1 < size ? read_vector_slot(slots, slot + 1) : out_of_bounds;
    if (next == out_of_bounds) break;
    append_string(&printing.text, " ");
  }
  append_string(&printing.text, is_standard ? ">" : ">>");
  return true;
}

bool render(Printing& printing, OmObject* object) {
  static OmObject* const bare = name_symbol("vesk.a");
  check_stack_depth();
  if (object == get_vesk_fail_symbol_object()) {
    append_string(&printing.text, "...");
  } else if (is_empty_om_list(object) || is_non_empty_om_list(object)) {
    return render_list(printing, object);
  } else if (is_om_string(object)) {
    bool is_bare = printing.mode == bare;
    if (!is_bare) append_string(&printing.text, "\"");
    append_string(&printing.text, get_string_view(object));
    if (!is_bare) append_string(&printing.text, "\"");
  } else if (is_om_vector(object)) {
    return render_vector(printing, object);
  } else if (is_om_symbol(object)) {
    append_string(&printing.text, get_string_view(get_om_symbol_name(object)));
  } else if (is_om_number(object) || is_om_boolean(object) || is_om_function(object) ||
             is_om_stream(object)) {
    append_string(&printing.text, om_object_to_string(object));
  } else {
    return false;  // Its placeholder text counts up the generated symbols.
  }
  return true;
}

template <auto render_kind>
OmObject* render_whole(OmObject* object, OmObject* mode) {
  Printing printing{mode, 0, {}, {}};
  if (!render_kind(printing, object)) return nullptr;
  return create_om_string_with_intern(get_text_view(printing.text));
}

}  // namespace

void remember_kernel_print_hooks() { kernel_tuple_hook = find_tuple_hook(); }

OmObject* om_list_text_shortcut(OmObject* list, OmObject* mode) {
  if (!is_empty_om_list(list) && !is_non_empty_om_list(list)) return nullptr;
  return render_whole<render_list>(list, mode);
}

OmObject* om_vector_text_shortcut(OmObject* vector, OmObject* mode) {
  if (!is_om_vector(vector)) return nullptr;
  return render_whole<render_vector>(vector, mode);
}

// --- Names in packages ---

namespace {

bool is_in_package(std::string_view package, OmObject* name) {
  if (!is_om_string(name)) return false;
  std::string_view text = get_string_view(name);
  return text.size() > package.size() && text.starts_with(package) && text[package.size()] == '.';
}

}  // namespace

OmObject* om_internal_to_vesk_shortcut(OmObject* name) {
  return create_om_boolean(is_in_package("vesk", name));
}

OmObject* om_internal_to_package_shortcut(OmObject* package, OmObject* name) {
  return create_om_boolean(is_om_string(package) && is_in_package(get_string_view(package), name));
}

// --- Reading ---

OmObject* om_items_shortcut(OmObject* input) {
  static OmObject* const loop = get_or_create_symbol_by_name_c("vesk.read-items");
  return call_by_name(loop, input);
}

// --- Absvectors ---

OmObject* om_vector_shortcut(OmObject* object) {
  if (!is_om_vector(object) || get_om_vector_size(object) == 0) return get_false_boolean_object();
  OmObject* first = read_vector_slot(get_vector(object), 0);
  if (!is_om_number(first)) return get_false_boolean_object();
  return create_om_boolean(is_om_number_greater_or_equal(first, create_om_number_l(0)));
}

OmObject* om_tuple_shortcut(OmObject* object) {
  return create_om_boolean(is_om_vector_tagged(object, get_tuple_symbol()));
}

// --- Lists ---

OmObject* om_map_shortcut(OmObject* function, OmObject* list) {
  static OmObject* const walker = get_or_create_symbol_by_name_c("vesk.map-h");
  check_stack_depth();
  ListBuilder results;
  while (is_non_empty_om_list(list)) {
    append_element(&results, call_value(function, get_head_om_list(list)));
    list = get_tail_om_list(list);
    if (!is_kernel_intact) break;
  }
  if (is_empty_om_list(list) && is_kernel_intact) return finish_list(&results);
  // The walker keeps what it has made latest first.
  return call_by_name(walker, function, list, reverse_om_list(finish_list(&results)));
}

namespace {

OmObject* known_list;
Environment* known_members;

// A short list is searched as it is.
constexpr OmSize shortest_known_list = 16;

bool know_members(OmObject* list) {
  Environment* members = create_environment();
  OmSize count = 0;
  for (; is_non_empty_om_list(list); list = get_tail_om_list(list), count++) {
    OmObject* element = get_head_om_list(list);
    if (is_om_symbol(element)) extend_environment(element, get_true_boolean_object(), members);
  }
  if (!is_empty_om_list(list) || count < shortest_known_list) return false;
  known_members = members;
  return true;
}

}  // namespace

OmObject* om_adjoin_shortcut(OmObject* object, OmObject* set) {
  if (!is_om_symbol(object)) return nullptr;
  if (set != known_list || is_null(known_members)) {
    if (!know_members(set)) return nullptr;
    known_list = set;
  }
  // A symbol is equal only to itself.
  if (is_not_null(lookup_environment(object, known_members))) return set;
  known_list = create_om_list(object, set);
  extend_environment(object, get_true_boolean_object(), known_members);
  return known_list;
}

// --- The lambda table ---

namespace {

OmObject* get_lambda_table_name() {
  static OmObject* const table = get_or_create_symbol_by_name_c("vesk.*lambdatable*");
  return table;
}

}  // namespace

OmObject* om_lambda_table_shortcut(OmObject* name, OmObject* arity) {
  static OmObject* const maker = get_or_create_symbol_by_name_c("vesk.lambda-function");
  OmObject* table = get_lambda_table_name();
  if (!can_index(name, table)) return nullptr;
  OmObject* closure = om_eval(call_by_name(maker, list_of(name), arity));
  om_indexed_store(name, closure, table);
  return hand_out_indexed_list(table);
}

OmObject* om_fn_shortcut(OmObject* name) {
  // Whatever fn gives may be run at once, and a print hook could then keep a table.
  end_dropped_results();
  OmObject* arity = om_arity_shortcut(name);
  if (is_null(arity) || is_om_number_equal(arity, create_om_number_l(0))) return nullptr;
  OmObject* entry = om_indexed_assoc(name, get_lambda_table_name());
  return is_non_empty_om_list(entry) ? get_tail_om_list(entry) : nullptr;
}

// --- Prolog ---

namespace {

// The binding vector of a proof, read as vesk.chain-end and vesk.unify-values read it. Anything out
// of the ordinary leaves the term to their own steps, which give it the same answer or the same
// error.
struct Bindings {
  Vector* cells;
  OmInteger tickets;  // The next free ticket, which bounds the length of any chain.
  OmObject* tag;      // Of a variable.
  OmObject* unbound;  // The mark in the cell of an unbound variable.
};

OmObject* variable_tag;
OmObject* unbound_mark;

bool read_bindings(OmObject* vector, Bindings* bindings) {
  if (is_null(variable_tag)) [[unlikely]] {
    variable_tag = get_or_create_symbol_by_name_c("vesk.pvar");
    unbound_mark = get_or_create_symbol_by_name_c("vesk.-null-");
  }
  if (!is_om_vector(vector) || get_vector_stored_size(get_vector(vector)) < 2) return false;
  OmObject* tickets = get_vector_element(get_vector(vector), 1);
  if (!is_small_integer(tickets)) return false;
  *bindings = {get_vector(vector), get_small_integer(tickets), variable_tag, unbound_mark};
  return true;
}

OM_INLINE bool is_variable(const Bindings& bindings, OmObject* term) {
  return is_om_vector_tagged(term, bindings.tag);
}

// Slot 1 of a variable, or null when it is not stored.
OM_INLINE OmObject* get_ticket(Vector* variable) {
  return get_vector_stored_size(variable) < 2 ? nullptr : get_vector_element(variable, 1);
}

// The cell of the variable, or null when reading it is not plain.
OM_INLINE OmObject** find_cell(const Bindings& bindings, OmObject* variable) {
  OmObject* ticket = get_ticket(get_vector(variable));
  // Slots 0 and 1 of the vector are its print hook and its count.
  if (is_null(ticket) || !is_small_integer(ticket) || get_small_integer(ticket) < 2 ||
      get_small_integer(ticket) >= get_vector_stored_size(bindings.cells)) {
    return nullptr;
  }
  return get_vector_objects(bindings.cells) + get_small_integer(ticket);
}

OM_INLINE OmObject* read_cell(OmObject** cell) {
  return is_null(*cell) ? get_vesk_fail_symbol_object() : *cell;
}

// The end of the chain of bindings from a variable, counting its links from `links`; null when the
// chain is longer than there are variables, or not plain to read.
OM_INLINE OmObject* follow_chain(const Bindings& bindings, OmObject* variable, OmInteger links) {
  for (;;) {
    OmObject** cell = find_cell(bindings, variable);
    if (is_null(cell)) return nullptr;
    OmObject* value = read_cell(cell);
    if (value == bindings.unbound) return variable;
    if (!is_variable(bindings, value)) return value;
    if (links >= bindings.tickets) return nullptr;
    links++;
    variable = value;
  }
}

// vesk.lazyderef.
OM_INLINE OmObject* dereference(const Bindings& bindings, OmObject* term) {
  return is_variable(bindings, term) ? follow_chain(bindings, term, 0) : term;
}

struct Unification {
  Bindings bindings;
  OmObject* trail;
};

enum Outcome { UNIFIED, FAILED, LEFT };

// vesk.unify-variable, without the occurs check.
Outcome bind_variable(Unification* unification, OmObject* variable, OmObject* term) {
  const Bindings& bindings = unification->bindings;
  if (is_variable(bindings, term)) {
    OmObject* left = get_ticket(get_vector(variable));
    OmObject* right = get_ticket(get_vector(term));
    if (is_null(left) || is_null(right)) return LEFT;
    if (is_om_object_equal(left, right)) return UNIFIED;
  }
  OmObject** cell = find_cell(bindings, variable);
  // Only an unbound cell is known to be given back by undoing.
  if (is_null(cell) || read_cell(cell) != bindings.unbound) return LEFT;
  *cell = term;
  OmObject* trail = unification->trail;
  unification->trail = is_empty_om_list(trail) ? variable : create_om_list(variable, trail);
  return UNIFIED;
}

// vesk.unify-values. The tails take stack as the heads do, as in the function's own steps, so that
// two cyclic terms end in "Stack overflow" rather than in a loop without end.
Outcome unify(Unification* unification, OmObject* left, OmObject* right) {
  check_stack_depth();
  const Bindings& bindings = unification->bindings;
  if (left == right) return UNIFIED;
  if (is_non_empty_om_list(left) && is_non_empty_om_list(right)) {
    OmObject* first = dereference(bindings, get_pair_car(get_pair(left)));
    OmObject* second = dereference(bindings, get_pair_car(get_pair(right)));
    if (is_null(first) || is_null(second)) return LEFT;
    if (Outcome outcome = unify(unification, first, second); outcome != UNIFIED) return outcome;
    OmObject* lefts = dereference(bindings, get_pair_cdr(get_pair(left)));
    OmObject* rights = dereference(bindings, get_pair_cdr(get_pair(right)));
    if (is_null(lefts) || is_null(rights)) return LEFT;
    Outcome outcome = unify(unification, lefts, rights);
    asm volatile("" : "+r"(outcome));
    return outcome;
  }
  if (is_variable(bindings, left)) return bind_variable(unification, left, right);
  if (is_variable(bindings, right)) return bind_variable(unification, right, left);
  return is_om_object_equal(left, right) ? UNIFIED : FAILED;
}

// The trail ends in the first variable bound, or is empty.
void unbind_all(const Bindings& bindings, OmObject* trail) {
  for (; is_non_empty_om_list(trail); trail = get_pair_cdr(get_pair(trail))) {
    *find_cell(bindings, get_pair_car(get_pair(trail))) = bindings.unbound;
  }
  if (!is_empty_om_list(trail)) *find_cell(bindings, trail) = bindings.unbound;
}

// vesk.ground-cells: the allowance left after the term; NOT_GROUND where vesk.ground-value gives
// false, and LEFT_TO_STEPS where the term is left to them. Only a head takes stack, as in the
// steps, and no deeper than the allowance. A head that is neither a list nor a vector, and so
// neither a variable nor bound, is passed over in place.
constexpr OmInteger NOT_GROUND = -1;
constexpr OmInteger LEFT_TO_STEPS = -2;

OmInteger count_ground_cells(const Bindings& bindings, OmObject* term, OmInteger left) {
  for (;;) {
    OmObject* value = dereference(bindings, term);
    if (is_null(value)) return LEFT_TO_STEPS;
    if (left == 0) return NOT_GROUND;
    if (!is_non_empty_om_list(value)) return is_variable(bindings, value) ? NOT_GROUND : left;
    OmObject* head = get_pair_car(get_pair(value));
    if (is_non_empty_om_list(head) || is_om_vector(head)) {
      left = count_ground_cells(bindings, head, left - 1);
      if (left < 0) return left;
    } else if (--left == 0) {
      return NOT_GROUND;
    }
    term = get_pair_cdr(get_pair(value));
  }
}

}  // namespace

OmObject* om_unify_shortcut(OmObject* left, OmObject* right, OmObject* check, OmObject* vector,
                            OmObject* trail) {
  Unification unification{{}, trail};
  // The occurs check, and a trail that some other caller has begun, are left to the steps.
  if (check != get_false_boolean_object() || !is_empty_om_list(trail) ||
      !read_bindings(vector, &unification.bindings)) {
    return nullptr;
  }
  switch (unify(&unification, left, right)) {
    case UNIFIED:
      return unification.trail;
    case FAILED:
      unbind_all(unification.bindings, unification.trail);
      return get_false_boolean_object();
    case LEFT:
      unbind_all(unification.bindings, unification.trail);
      return nullptr;
  }
  return nullptr;
}

namespace {

// What a goal's record says of its hypotheses.
struct KnownHypotheses {
  OmObject* hyps;
  OmObject* vector;
  OmInteger cells;
};

// False when reading it is not plain.
bool read_known(OmObject* record, KnownHypotheses* known) {
  if (!is_om_vector(record) || get_vector_stored_size(get_vector(record)) < 6) return false;
  OmObject* cells = get_vector_element(get_vector(record), 3);
  if (!is_small_integer(cells) || get_small_integer(cells) < 0) return false;
  *known = {get_vector_element(get_vector(record), 1), get_vector_element(get_vector(record), 2),
            get_small_integer(cells)};
  return true;
}

// vesk.hypotheses-left, with the two records that it reads.
OmInteger count_hypotheses(const Bindings& bindings, OmObject* vector, OmObject* hyps,
                           const KnownHypotheses (&known)[2], OmInteger left) {
  for (;;) {
    for (const KnownHypotheses& record : known) {
      if (hyps == record.hyps && vector == record.vector) {
        return record.cells < left ? left - record.cells : NOT_GROUND;
      }
    }
    OmObject* value = dereference(bindings, hyps);
    if (is_null(value)) return LEFT_TO_STEPS;
    if (left == 0) return NOT_GROUND;
    if (!is_non_empty_om_list(value)) return is_variable(bindings, value) ? NOT_GROUND : left;
    left = count_ground_cells(bindings, get_pair_car(get_pair(value)), left - 1);
    if (left < 0) return left;
    hyps = get_pair_cdr(get_pair(value));
  }
}

}  // namespace

OmObject* om_goal_cells_shortcut(OmObject* term, OmObject* type, OmObject* hyps, OmObject* vector,
                                 OmObject* record) {
  Bindings bindings;
  if (!read_bindings(vector, &bindings)) return nullptr;
  OmInteger left = count_ground_cells(bindings, type, 254);
  if (left >= 0) left = count_ground_cells(bindings, term, left);
  // The record is read only once the goal's type and term have been found ground, as in the steps.
  KnownHypotheses known[2];
  if (left >= 0 && (!read_known(record, &known[0]) ||
                    !read_known(get_vector_element(get_vector(record), 5), &known[1]))) {
    return nullptr;
  }
  OmInteger rest = left < 0 ? left : count_hypotheses(bindings, vector, hyps, known, left);
  switch (rest) {
    case LEFT_TO_STEPS:
      return nullptr;
    case NOT_GROUND:
      return get_false_boolean_object();
    default:
      return create_om_number_l(left - rest);
  }
}

// --- Binders ---

namespace {

// The heads of the forms that the code of a definition is walked for, found once.
struct FormNames {
  OmObject* lambda;
  OmObject* let;
  OmObject* protect;
};

const FormNames& form_names() {
  static const FormNames names{name_symbol("lambda"), name_symbol("let"), name_symbol("protect")};
  return names;
}

OmObject* lambda_symbol() { return form_names().lambda; }
OmObject* let_symbol() { return form_names().let; }

OM_INLINE bool has_length(OmObject* list, int length) {
  for (; length > 0; length--) {
    if (!is_non_empty_om_list(list)) return false;
    list = get_tail_om_list(list);
  }
  return is_empty_om_list(list);
}

// Whether the list begins with `head` and has exactly `length` elements.
OM_INLINE bool is_form(OmObject* term, OmObject* head, int length) {
  return is_non_empty_om_list(term) && get_head_om_list(term) == head && has_length(term, length);
}

OM_INLINE bool is_lambda_form(OmObject* term) { return is_form(term, lambda_symbol(), 3); }
OM_INLINE bool is_let_form(OmObject* term) { return is_form(term, let_symbol(), 4); }

OmObject* second_element(OmObject* list) { return get_head_om_list(get_tail_om_list(list)); }
OmObject* third_element(OmObject* list) { return second_element(get_tail_om_list(list)); }
OmObject* fourth_element(OmObject* list) { return third_element(get_tail_om_list(list)); }

// The list of what `each` gives for the elements of a list, which shares the cells after the last
// element that it changes, or is the list itself where it changes none. Null where `each` gives
// null, or where the list ends in an atom and map would raise.
template <typename Each>
OmObject* map_sharing(OmObject* list, Each each) {
  ListBuilder changed;
  OmObject* unchanged = list;  // The first cell not yet copied into `changed`.
  OmObject* rest = list;
  for (; is_non_empty_om_list(rest); rest = get_tail_om_list(rest)) {
    OmObject* element = get_head_om_list(rest);
    OmObject* result = each(element);
    if (is_null(result)) return nullptr;
    if (result == element) continue;
    for (; unchanged != rest; unchanged = get_tail_om_list(unchanged)) {
      append_element(&changed, get_head_om_list(unchanged));
    }
    append_element(&changed, result);
    unchanged = get_tail_om_list(rest);
  }
  if (!is_empty_om_list(rest)) return nullptr;
  return unchanged == list ? list : finish_list(&changed, unchanged);
}

// A binder's substitution replaces a symbol by identity alone. One of lambda or let would also
// unmake the binders inside it, and map raises at a list that ends in an atom, after it has
// converted what comes before.
bool renames_by_identity(OmObject* term) {
  check_stack_depth();
  if (!is_non_empty_om_list(term)) return true;
  if (is_lambda_form(term) || is_let_form(term)) {
    OmObject* variable = second_element(term);
    if (!is_om_symbol(variable) || variable == lambda_symbol() || variable == let_symbol()) {
      return false;
    }
  }
  for (; is_non_empty_om_list(term); term = get_tail_om_list(term)) {
    if (!renames_by_identity(get_head_om_list(term))) return false;
  }
  return is_empty_om_list(term);
}

// Each name that a binder around the walk binds has the list of those binders, innermost first,
// each as [Depth | Fresh]: the number of binders outside it, and the name that it gives.
struct Renaming {
  Environment* binders;
  OmInteger depth;
};

// The steps substitute for a binder's variable in its scope, outermost binder first, so a name
// takes the fresh name of its innermost binder; and a binder inside that one which happens to bind
// the fresh name takes it on again.
OmObject* renamed(const Renaming& renaming, OmObject* name) {
  OmInteger outside = -1;
  for (;;) {
    OmObject* binders = lookup_environment(name, renaming.binders);
    if (is_null(binders) || is_empty_om_list(binders)) return name;
    OmObject* innermost = get_head_om_list(binders);
    OmInteger depth = get_small_integer(get_head_om_list(innermost));
    if (depth <= outside) return name;
    outside = depth;
    name = get_tail_om_list(innermost);
  }
}

OmObject* rename_binders(Renaming& renaming, OmObject* term);

OmObject* rename_in_scope(Renaming& renaming, OmObject* variable, OmObject* fresh, OmObject* body) {
  OmObject* outer = lookup_environment(variable, renaming.binders);
  if (is_null(outer)) outer = get_empty_om_list();
  OmObject* binder = create_om_list(create_om_number_l(renaming.depth), fresh);
  extend_environment(variable, create_om_list(binder, outer), renaming.binders);
  renaming.depth++;
  OmObject* renamed_body = rename_binders(renaming, body);
  renaming.depth--;
  extend_environment(variable, outer, renaming.binders);
  return renamed_body;
}

// Each fresh name is drawn before anything inside its binder is converted, as the steps draw it.
OmObject* rename_binders(Renaming& renaming, OmObject* term) {
  static OmObject* const gensym = name_symbol("gensym");
  static OmObject* const lambda_prefix = name_symbol("Z");
  static OmObject* const let_prefix = name_symbol("W");
  check_stack_depth();
  if (is_om_symbol(term)) return renamed(renaming, term);
  if (is_lambda_form(term)) {
    OmObject* fresh = call_by_name(gensym, lambda_prefix);
    OmObject* body = rename_in_scope(renaming, second_element(term), fresh, third_element(term));
    return list_of(lambda_symbol(), fresh, body);
  }
  if (is_let_form(term)) {
    OmObject* fresh = call_by_name(gensym, let_prefix);
    OmObject* value = rename_binders(renaming, third_element(term));
    OmObject* body = rename_in_scope(renaming, second_element(term), fresh, fourth_element(term));
    return list_of(let_symbol(), fresh, value, body);
  }
  if (!is_non_empty_om_list(term)) return term;
  return map_sharing(term, [&](OmObject* element) { return rename_binders(renaming, element); });
}

// As `=` finds them; a symbol is equal only to itself.
OM_INLINE bool is_same_term(OmObject* term, OmObject* old) {
  return is_om_symbol(old) ? term == old : is_om_object_equal(term, old);
}

// vesk.beta, which shares every part that holds nothing to replace.
OmObject* substitute(OmObject* old, OmObject* replacement, OmObject* term) {
  check_stack_depth();
  if (is_same_term(term, old)) return replacement;
  if (!is_non_empty_om_list(term)) return term;
  if (is_lambda_form(term) && is_same_term(second_element(term), old)) return term;
  if (is_let_form(term) && is_same_term(second_element(term), old)) {
    OmObject* value = third_element(term);
    OmObject* substituted = substitute(old, replacement, value);
    if (is_null(substituted)) return nullptr;
    if (substituted == value) return term;
    return list_of(let_symbol(), second_element(term), substituted, fourth_element(term));
  }
  return map_sharing(term,
                     [&](OmObject* element) { return substitute(old, replacement, element); });
}

// The variable patterns of a rule, which vesk.triple-stack replaces by their places one vesk.beta
// after another. A substitution is held off inside each binder of its variable.
struct Substitution {
  OmObject* variable;
  OmObject* place;
  OmInteger binders;  // Those of the variable around the walk.
};

struct Substitutions {
  Substitution* each;
  OmSize count;
  OmSize held_off;
};

// Each substitution in turn takes the atom as those before it have left it.
OmObject* substituted_atom(const Substitutions& substitutions, OmObject* atom) {
  for (OmSize index = 0; index < substitutions.count; index++) {
    const Substitution& substitution = substitutions.each[index];
    if (substitution.binders == 0 && atom == substitution.variable) atom = substitution.place;
  }
  return atom;
}

void count_binders(Substitutions& substitutions, OmObject* variable, OmInteger change) {
  for (OmSize index = 0; index < substitutions.count; index++) {
    Substitution& substitution = substitutions.each[index];
    if (substitution.variable != variable) continue;
    bool was_held_off = substitution.binders > 0;
    substitution.binders += change;
    substitutions.held_off += (substitution.binders > 0) - was_held_off;
  }
}

OmObject* substitute_each(Substitutions& substitutions, OmObject* term);

OmObject* substitute_in_scope(Substitutions& substitutions, OmObject* variable, OmObject* body) {
  count_binders(substitutions, variable, 1);
  OmObject* substituted = substitute_each(substitutions, body);
  count_binders(substitutions, variable, -1);
  return substituted;
}

// A binder's variable is never replaced: the substitution of that variable leaves the binder
// alone, and the others find another name there. Where every substitution is held off, no
// vesk.beta looks inside.
OmObject* substitute_each(Substitutions& substitutions, OmObject* term) {
  check_stack_depth();
  if (!is_non_empty_om_list(term)) return substituted_atom(substitutions, term);
  if (substitutions.held_off == substitutions.count) return term;
  if ((is_lambda_form(term) || is_let_form(term)) && is_om_symbol(second_element(term))) {
    OmObject* variable = second_element(term);
    if (is_lambda_form(term)) {
      OmObject* body = third_element(term);
      OmObject* substituted = substitute_in_scope(substitutions, variable, body);
      if (is_null(substituted)) return nullptr;
      return substituted == body ? term : list_of(lambda_symbol(), variable, substituted);
    }
    OmObject* value = third_element(term);
    OmObject* body = fourth_element(term);
    OmObject* substituted_value = substitute_each(substitutions, value);
    if (is_null(substituted_value)) return nullptr;
    OmObject* substituted_body = substitute_in_scope(substitutions, variable, body);
    if (is_null(substituted_body)) return nullptr;
    if (substituted_value == value && substituted_body == body) return term;
    return list_of(let_symbol(), variable, substituted_value, substituted_body);
  }
  return map_sharing(term,
                     [&](OmObject* element) { return substitute_each(substitutions, element); });
}

// vesk.unprotect, in the same way; null also at a tuple that fst or snd would refuse.
OmObject* unprotect(OmObject* term) {
  static OmObject* const pair = name_symbol("@p");
  check_stack_depth();
  if (is_form(term, form_names().protect, 2)) return unprotect(second_element(term));
  if (is_non_empty_om_list(term)) return map_sharing(term, unprotect);
  if (!is_om_vector_tagged(term, get_tuple_symbol())) return term;
  if (get_vector_stored_size(get_vector(term)) != 3) return nullptr;
  OmObject* first = unprotect(read_vector_slot(get_vector(term), 1));
  if (is_null(first)) return nullptr;
  OmObject* second = unprotect(read_vector_slot(get_vector(term), 2));
  return is_null(second) ? nullptr : call_by_name(pair, first, second);
}

// What variable? gives for an atom, or null where only its steps can tell.
OmObject* variable_test(OmObject* atom) {
  // The steps give false where str raises, as it does for these.
  if (is_empty_om_list(atom) || is_om_vector(atom)) return get_false_boolean_object();
  return om_variable_shortcut(atom);
}

// The number of binders around the walk of each name that is bound there, and the free
// occurrences of variables that it has met, the latest first.
struct FreeVariables {
  Environment* bound;
  OmObject* occurrences;
};

void count_binding(FreeVariables& gathering, OmObject* name, OmInteger change) {
  OmObject* count = lookup_environment(name, gathering.bound);
  OmInteger before = is_null(count) ? 0 : get_small_integer(count);
  extend_environment(name, create_om_number_l(before + change), gathering.bound);
}

bool is_bound(const FreeVariables& gathering, OmObject* name) {
  OmObject* count = lookup_environment(name, gathering.bound);
  return is_not_null(count) && get_small_integer(count) > 0;
}

bool gather_free_occurrences(FreeVariables& gathering, OmObject* term);

// Only a symbol can be equal to a variable.
bool gather_in_scope(FreeVariables& gathering, OmObject* variable, OmObject* body) {
  if (!is_om_symbol(variable)) return gather_free_occurrences(gathering, body);
  count_binding(gathering, variable, 1);
  bool is_known = gather_free_occurrences(gathering, body);
  count_binding(gathering, variable, -1);
  return is_known;
}

// False where an atom is left to the steps. The steps take each tail of a list as a term of its
// own, so a tail can be a binder too.
bool gather_free_occurrences(FreeVariables& gathering, OmObject* term) {
  check_stack_depth();
  for (;;) {
    if (!is_non_empty_om_list(term)) {
      OmObject* is_variable = variable_test(term);
      if (is_null(is_variable)) return false;
      if (is_variable == get_true_boolean_object() && !is_bound(gathering, term)) {
        gathering.occurrences = create_om_list(term, gathering.occurrences);
      }
      return true;
    }
    if (is_form(term, form_names().protect, 2)) return true;
    if (is_let_form(term)) {
      return gather_free_occurrences(gathering, third_element(term)) &&
             gather_in_scope(gathering, second_element(term), fourth_element(term));
    }
    if (is_lambda_form(term)) {
      return gather_in_scope(gathering, second_element(term), third_element(term));
    }
    if (!gather_free_occurrences(gathering, get_head_om_list(term))) return false;
    term = get_tail_om_list(term);
  }
}

}  // namespace

OmObject* om_alpha_convert_shortcut(OmObject* term) {
  if (!renames_by_identity(term)) return nullptr;
  Renaming renaming{create_environment(), 0};
  return rename_binders(renaming, term);
}

OmObject* om_beta_shortcut(OmObject* old, OmObject* replacement, OmObject* term) {
  return substitute(old, replacement, term);
}

OmObject* om_triple_stack_shortcut(OmObject* tests, OmObject* patterns, OmObject* places,
                                   OmObject* action) {
  static OmObject* const self = name_symbol("vesk.triple-stack");
  static OmObject* const equal = name_symbol("=");
  // The steps finish a rule once its patterns are matched, and take a constructor apart.
  OmSize variables = 0;
  OmObject* pattern = patterns;
  OmObject* place = places;
  for (; is_non_empty_om_list(pattern); pattern = get_tail_om_list(pattern)) {
    OmObject* is_variable = variable_test(get_head_om_list(pattern));
    if (is_null(is_variable) || has_length(get_head_om_list(pattern), 3) ||
        !is_non_empty_om_list(place) || !is_om_symbol(get_head_om_list(place))) {
      return nullptr;
    }
    variables += is_variable == get_true_boolean_object();
    place = get_tail_om_list(place);
  }
  if (pattern == patterns || !is_empty_om_list(pattern) || !is_empty_om_list(place)) return nullptr;
  auto* each = static_cast<Substitution*>(vesk_calloc(variables, sizeof(Substitution)));
  if (is_null(each)) return nullptr;
  Substitutions substitutions{each, 0, 0};
  // A constant becomes a test instead, and the latest test comes first.
  place = places;
  for (OmObject* constant : elements_of(patterns)) {
    OmObject* parameter = get_head_om_list(place);
    if (variable_test(constant) == get_true_boolean_object()) {
      each[substitutions.count++] = {constant, parameter, 0};
    } else {
      tests = create_om_list(list_of(equal, constant, parameter), tests);
    }
    place = get_tail_om_list(place);
  }
  OmObject* substituted = substitute_each(substitutions, action);
  if (is_null(substituted)) return nullptr;
  return call_by_name(self, tests, get_empty_om_list(), get_empty_om_list(), substituted);
}

OmObject* om_unprotect_shortcut(OmObject* term) { return unprotect(term); }

OmObject* om_free_variables_shortcut(OmObject* bound, OmObject* term) {
  FreeVariables gathering{create_environment(), get_empty_om_list()};
  for (; is_non_empty_om_list(bound); bound = get_tail_om_list(bound)) {
    OmObject* name = get_head_om_list(bound);
    if (is_om_symbol(name)) count_binding(gathering, name, 1);
  }
  // element? raises at a list that ends in an atom, once it gets there.
  if (!is_empty_om_list(bound) || !gather_free_occurrences(gathering, term)) return nullptr;
  // Each variable stands once, at the place of its last free occurrence.
  Environment* listed = create_environment();
  OmObject* variables = get_empty_om_list();
  for (OmObject* variable : elements_of(gathering.occurrences)) {
    if (is_not_null(lookup_environment(variable, listed))) continue;
    extend_environment(variable, get_true_boolean_object(), listed);
    variables = create_om_list(variable, variables);
  }
  return variables;
}
