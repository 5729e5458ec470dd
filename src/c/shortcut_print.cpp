#include "c/shortcut_print.h"

#include <optional>
#include <utility>

#include "c/auxiliary.h"
#include "c/exception.h"
#include "c/indexed_list.h"
#include "c/number.h"
#include "c/object.h"
#include "c/primitive.h"
#include "c/shortcut_kind.h"
#include "c/shortcut_table.h"
#include "c/string.h"
#include "c/symbol.h"
#include "c/variable.h"
#include "c/vector.h"

namespace {

struct Printing {
  OmObject* mode;
  OmInteger budget;
  TextBuffer text;
  // Found at the first tuple, since no code of a program runs while a value is rendered here.
  std::optional<bool> has_kernel_tuple_hook;
};

bool render(Printing& printing, OmObject* object);

// The printer's budget, when it is an integer.
bool read_budget(OmInteger* budget) {
  static OmObject* const variable = get_or_create_symbol_by_name_c("*maximum-print-sequence-size*");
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
  static OmObject* const round = get_or_create_symbol_by_name_c("vesk.r");
  OmInteger budget;
  if (!read_budget(&budget)) return false;
  bool is_round = printing.mode == round;
  append_string(&printing.text, is_round ? "(" : "[");
  if (!render_items(printing, list, budget)) return false;
  append_string(&printing.text, is_round ? ")" : "]");
  return true;
}

// Whether slot 0 makes the vector one that no hook prints; false too when that cannot be told here.
bool has_no_hook(OmObject* first) {
  static OmObject* const variable = get_or_create_symbol_by_name_c("vesk.pvar");
  static OmObject* const arity = get_or_create_symbol_by_name_c("arity");
  static OmObject* const properties = get_or_create_symbol_by_name_c("*property-vector*");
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
  static OmObject* const table = get_or_create_symbol_by_name_c("vesk.*lambdatable*");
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
  static OmObject* const quoted = get_or_create_symbol_by_name_c("vesk.s");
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

// Kept out of render_vector, so that the frames of a deep nest of tuples stay small.
[[gnu::noinline]] bool render_slots(Printing& printing, Vector* slots, OmObject* first) {
  static OmObject* const out_of_bounds = get_or_create_symbol_by_name_c("vesk.out-of-bounds");
  OmSize size = get_vector_size(slots);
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

bool render_vector(Printing& printing, OmObject* vector) {
  Vector* slots = get_vector(vector);
  if (get_vector_size(slots) == 0) return false;
  OmObject* first = read_vector_slot(slots, 0);
  if (first == get_tuple_symbol()) return render_tuple(printing, slots);
  return render_slots(printing, slots, first);
}

bool render(Printing& printing, OmObject* object) {
  static OmObject* const bare = get_or_create_symbol_by_name_c("vesk.a");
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
