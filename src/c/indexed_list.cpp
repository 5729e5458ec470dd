/*
 * Keeps a hash index over an association list held by a global variable, so that finding a key or
 * appending an entry needs no walk. The variable's value cell tells the state: null while the list
 * is withheld and may change in place, filled once a program can hold the list. A store empties
 * the cell, a release fills it again, and get_index compares it with the index before each use.
 */
#include "c/indexed_list.h"

#include "c/boolean.h"
#include "c/compiled_kernel.h"
#include "c/environment.h"
#include "c/variable.h"

namespace {

struct IndexedList {
  ListBuilder list;
  Environment* cells;  // From each key to the cell that holds its first entry.
};

// Only the kernel's few tables are ever indexed.
struct IndexedVariable {
  OmObject* variable;
  IndexedList index;
  IndexedVariable* next;
};

IndexedVariable* indexed_variables;

// Whether the kernel drops every list handed out now.
bool are_results_dropped;

IndexedVariable* find_indexed_variable(OmObject* variable) {
  IndexedVariable* entry = indexed_variables;
  while (is_not_null(entry) && entry->variable != variable) entry = entry->next;
  return entry;
}

IndexedList index_list(OmObject* list) {
  IndexedList index{{list, nullptr}, create_environment()};
  for (OmObject* cell = list; is_non_empty_om_list(cell); cell = get_tail_om_list(cell)) {
    OmObject* key = get_head_om_list(get_head_om_list(cell));
    // The first entry for a key wins, as in a search from the front: in [[a | 1] [b | 2] [a | 3]],
    // a leads to the first cell.
    if (is_null(lookup_environment(key, index.cells))) extend_environment(key, cell, index.cells);
    index.list.last = cell;
  }
  return index;
}

// The index of what the variable holds now; null when that is no proper list.
IndexedList* get_index(OmObject* variable) {
  if (!is_om_symbol(variable)) throw_unwritable_variable(variable);
  IndexedVariable* known = find_indexed_variable(variable);
  OmObject* value = get_om_symbol_variable_value(variable);
  // An empty cell means withheld, and the same first cell means that the index still fits; any
  // other list is indexed anew.
  if (is_not_null(known) && (is_null(value) || value == known->index.list.first)) {
    return &known->index;
  }
  IndexedList index = index_list(get_variable_value(variable));
  if (!is_empty_om_list(is_null(index.list.last) ? value : get_tail_om_list(index.list.last))) {
    return nullptr;
  }
  if (is_null(known)) {
    known = indexed_variables = allocate(IndexedVariable{variable, {}, indexed_variables});
  }
  return &(known->index = index);
}

}  // namespace

OmObject* om_indexed_assoc(OmObject* key, OmObject* variable) {
  IndexedList* index = is_om_symbol(key) ? get_index(variable) : nullptr;
  if (is_null(index)) return get_false_boolean_object();
  OmObject* cell = lookup_environment(key, index->cells);
  return is_null(cell) ? get_empty_om_list() : get_head_om_list(cell);
}

bool om_indexed_store(OmObject* key, OmObject* value, OmObject* variable) {
  IndexedList* index = is_om_symbol(key) ? get_index(variable) : nullptr;
  if (is_null(index)) return false;
  // A program may hold this list, so reversing it twice copies its cells, and the index is rebuilt
  // to point into the copy. With the value cell emptied, further stores skip this until the list
  // is released.
  if (is_not_null(get_om_symbol_variable_value(variable))) {
    *index = index_list(reverse_om_list(reverse_om_list(index->list.first)));
    set_om_symbol_variable_value(variable, nullptr);
  }
  OmObject* entry = create_om_list(key, value);
  if (OmObject* cell = lookup_environment(key, index->cells)) {
    // The copies share their entries with the old list, so the cell gets a new pair and the old
    // one stays unchanged.
    set_head_om_list(cell, entry);
  } else {
    // Whatever can fail comes before the list changes.
    cell = list_of(entry);
    extend_environment(key, cell, index->cells);
    finish_list(&index->list, cell);
    index->list.last = cell;
  }
  return true;
}

bool can_index(OmObject* key, OmObject* variable) {
  return is_om_symbol(key) && is_not_null(get_index(variable));
}

OmObject* hand_out_indexed_list(OmObject* variable) {
  IndexedVariable* known = find_indexed_variable(variable);
  if (are_results_dropped && is_kernel_intact && is_not_null(known) &&
      is_null(get_om_symbol_variable_value(variable))) {
    return known->index.list.first;
  }
  return get_variable_value(variable);
}

bool begin_dropped_results() { return std::exchange(are_results_dropped, is_kernel_intact); }

void restore_dropped_results(bool outer) { are_results_dropped = outer; }

void end_dropped_results() { are_results_dropped = false; }

OmObject* release_withheld_list(OmObject* variable) {
  IndexedVariable* known = find_indexed_variable(variable);
  if (is_null(known)) return nullptr;
  // The index stays valid, since the value is again its first cell, but the next store will copy.
  set_om_symbol_variable_value(variable, known->index.list.first);
  return known->index.list.first;
}
