#include "c/shortcut_table.h"

#include "c/auxiliary.h"
#include "c/boolean.h"
#include "c/compiled_kernel.h"
#include "c/environment.h"
#include "c/exception.h"
#include "c/number.h"
#include "c/primitive.h"
#include "c/shortcut_by_name.h"
#include "c/shortcut_kind.h"
#include "c/string.h"
#include "c/symbol.h"
#include "c/variable.h"
#include "c/vector.h"

namespace {

bool is_property_key(OmObject* key, OmObject* object, OmObject* pointer) {
  if (!is_non_empty_om_list(key)) return false;
  OmObject* rest = get_tail_om_list(key);
  return is_non_empty_om_list(rest) && is_empty_om_list(get_tail_om_list(rest)) &&
         is_om_object_equal(object, get_head_om_list(key)) &&
         is_om_object_equal(pointer, get_head_om_list(rest));
}

}  // namespace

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

// --- Lists ---

namespace {

// The rest of vesk.map-h's steps once the function has run for an item and rebound a function:
// (vesk.map-h F Rest [(F First) | Done]), with Done the results before it, latest first. `made`
// holds the results in their order, the item's last.
[[gnu::noinline]] OmObject* map_by_name(OmObject* function, OmObject* rest, OmObject* made) {
  OmObject* latest_first = reverse_om_list(made);
  OmObject* done =
      go_on_by_name<"cons">(get_head_om_list(latest_first), get_tail_om_list(latest_first));
  return go_on_by_name<"vesk.map-h">(function, rest, done);
}

}  // namespace

// The function given is the program's own code: once it has rebound anything, the rest goes by
// name (c/shortcut_by_name.h).
OmObject* om_map_shortcut(OmObject* function, OmObject* list) {
  check_stack_depth();
  ListBuilder results;
  while (is_non_empty_om_list(list)) {
    append_element(&results, call_value(function, get_head_om_list(list)));
    // The steps took the rest of the list before they applied the function, but a list never
    // changes once it has been seen.
    list = get_tail_om_list(list);
    if (!is_kernel_intact) [[unlikely]] {
      return map_by_name(function, list, finish_list(&results));
    }
  }
  if (is_empty_om_list(list)) return finish_list(&results);
  // The walker keeps what it has made latest first.
  return go_on_by_name<"vesk.map-h">(function, list, reverse_om_list(finish_list(&results)));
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
