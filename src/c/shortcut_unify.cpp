#include "c/shortcut_unify.h"

#include <algorithm>

#include "c/auxiliary.h"
#include "c/boolean.h"
#include "c/compiled_kernel.h"
#include "c/exception.h"
#include "c/number.h"
#include "c/object.h"
#include "c/shortcut_by_name.h"
#include "c/symbol.h"
#include "c/vector.h"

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

void know_marks() {
  if (is_null(variable_tag)) [[unlikely]] {
    variable_tag = get_or_create_symbol_by_name_c("vesk.pvar");
    unbound_mark = get_or_create_symbol_by_name_c("vesk.-null-");
  }
}

bool read_bindings(OmObject* vector, Bindings* bindings) {
  know_marks();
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

// What comes of unifying two terms: done, failed, or left to the steps.
enum UnificationOutcome { UNIFIED, FAILED, LEFT };

// vesk.unify-variable, without the occurs check: binds the variable to the term, unless the term is
// that variable, and puts it on the trail.
UnificationOutcome unify_variable(Unification* unification, OmObject* variable, OmObject* term) {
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
UnificationOutcome unify(Unification* unification, OmObject* left, OmObject* right) {
  check_stack_depth();
  const Bindings& bindings = unification->bindings;
  if (left == right) return UNIFIED;
  if (is_non_empty_om_list(left) && is_non_empty_om_list(right)) {
    OmObject* first = dereference(bindings, get_pair_car(get_pair(left)));
    OmObject* second = dereference(bindings, get_pair_car(get_pair(right)));
    if (is_null(first) || is_null(second)) return LEFT;
    if (UnificationOutcome outcome = unify(unification, first, second); outcome != UNIFIED) {
      return outcome;
    }
    OmObject* lefts = dereference(bindings, get_pair_cdr(get_pair(left)));
    OmObject* rights = dereference(bindings, get_pair_cdr(get_pair(right)));
    if (is_null(lefts) || is_null(rights)) return LEFT;
    UnificationOutcome outcome = unify(unification, lefts, rights);
    asm volatile("" : "+r"(outcome));
    return outcome;
  }
  if (is_variable(bindings, left)) return unify_variable(unification, left, right);
  if (is_variable(bindings, right)) return unify_variable(unification, right, left);
  return is_om_object_equal(left, right) ? UNIFIED : FAILED;
}

// The trail ends in the first variable bound, or is empty.
void unbind_all(const Bindings& bindings, OmObject* trail) {
  for (; is_non_empty_om_list(trail); trail = get_pair_cdr(get_pair(trail))) {
    *find_cell(bindings, get_pair_car(get_pair(trail))) = bindings.unbound;
  }
  if (!is_empty_om_list(trail)) *find_cell(bindings, trail) = bindings.unbound;
}

// The walk of vesk.read-goal: the proof's bindings, and the unbound variables met so far, the last
// first, as the steps add them to slot 5 of the goal's record.
struct Reading {
  Bindings bindings;
  OmObject* variables;
};

// What count_cells gives where the steps give false, and where it leaves the goal to the steps.
constexpr OmInteger OVER = -1;
constexpr OmInteger LEFT_TO_STEPS = -2;

void add_variable(Reading* reading, OmObject* variable) {
  reading->variables = create_om_list(variable, reading->variables);
}

// vesk.cells-left: the allowance left after the term; OVER where the steps give false, and so read
// no further, or LEFT_TO_STEPS. Only a head takes stack, as in the steps. A head that is neither a
// list nor a vector, and so neither a variable nor bound, is passed over in place.
OmInteger count_cells(Reading* reading, OmObject* term, OmInteger left) {
  for (;;) {
    OmObject* value = dereference(reading->bindings, term);
    if (is_null(value)) return LEFT_TO_STEPS;
    if (left == 0) return OVER;
    if (!is_non_empty_om_list(value)) {
      if (is_variable(reading->bindings, value)) add_variable(reading, value);
      return left;
    }
    OmObject* head = get_pair_car(get_pair(value));
    if (is_non_empty_om_list(head) || is_om_vector(head)) {
      check_stack_depth();
      left = count_cells(reading, head, left - 1);
      if (left < 0) return left;
    } else if (--left == 0) {
      return OVER;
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

// (vesk.unwind Variable Bindings false), as vesk.undo makes it: the reads and writes of vesk.bindv,
// which raise what they raise should the rest of the proof have changed the variable or the vector.
OM_INLINE void unwind(OmObject* variable, OmObject* vector) {
  om_set_address(vector, om_get_address(variable, create_om_number_l(1)), unbound_mark);
}

// (vesk.undo Trail Bindings), after the rest of the proof has failed while nothing was rebound.
[[gnu::noinline]] OmObject* undo_trail(OmObject* trail, OmObject* vector) {
  know_marks();
  for (; is_non_empty_om_list(trail); trail = get_pair_cdr(get_pair(trail))) {
    unwind(get_pair_car(get_pair(trail)), vector);
  }
  if (is_om_vector_tagged(trail, variable_tag)) unwind(trail, vector);
  return get_false_boolean_object();
}

// What vesk.bind! does once the rest of the proof has given Result, for a variable that it bound:
// (if (= Result false) (vesk.unwind Variable Bindings Result) Result).
OmObject* unbind_by_name(OmObject* variable, OmObject* vector, OmObject* result) {
  OmObject* test = go_on_by_name<"=">(result, get_false_boolean_object());
  if (!require_boolean(test, "if test is not boolean")) return result;
  return go_on_by_name<"vesk.unwind">(variable, vector, result);
}

// The rest of the proof is the program's own code, and once it has rebound anything, the undoing
// goes by name (c/shortcut_by_name.h): each binding as the vesk.bind! that made it in vesk.lzy='s
// own steps would undo it, the last one first, with the result that the one inside it gave.
[[gnu::noinline]] OmObject* undo_by_name(OmObject* trail, OmObject* vector, OmObject* result) {
  for (; is_non_empty_om_list(trail); trail = get_pair_cdr(get_pair(trail))) {
    result = unbind_by_name(get_pair_car(get_pair(trail)), vector, result);
  }
  return unbind_by_name(trail, vector, result);
}

}  // namespace

OmObject* om_proceed_shortcut(OmObject* trail, OmObject* vector, OmObject* next) {
  OmObject* failure = get_false_boolean_object();
  if (trail == failure) return trail;
  check_stack_depth();
  if (is_empty_om_list(trail)) return call_value(next);
  // Nothing but the trail and the vector waits here while the rest of the proof runs.
  OmObject* result = call_value(next);
  if (!is_kernel_intact) [[unlikely]] {
    return undo_by_name(trail, vector, result);
  }
  return result == failure ? undo_trail(trail, vector) : result;
}

namespace {

// The places in a goal's record that vesk.read-goal reads and writes, its size, and the allowances
// of the reading, as the kernel's functions of those names give them. They are read the first time
// that the shortcut runs, which is only while every function of the kernel is its own, and so give
// what they would give at any later call of the shortcut. Where one is not a small whole number,
// every goal is left to the steps.
struct RecordLayout {
  OmInteger hyps, bindings, context, variables, hyp_variables, size;
  OmInteger most_hyp_cells, most_goal_cells;
  bool is_known;
  bool is_read;
};

OmInteger read_kernel_number(const char* name) {
  OmObject* number = call_by_name(get_or_create_symbol_by_name_c(name));
  return is_small_integer(number) && get_small_integer(number) >= 0 ? get_small_integer(number)
                                                                    : -1;
}

RecordLayout read_record_layout() {
  RecordLayout layout = {.hyps = read_kernel_number("vesk.hyps-slot"),
                         .bindings = read_kernel_number("vesk.bindings-slot"),
                         .context = read_kernel_number("vesk.context-slot"),
                         .variables = read_kernel_number("vesk.variables-slot"),
                         .hyp_variables = read_kernel_number("vesk.hyp-variables-slot"),
                         .size = read_kernel_number("vesk.record-size"),
                         .most_hyp_cells = read_kernel_number("vesk.most-hyp-cells"),
                         .most_goal_cells = read_kernel_number("vesk.most-goal-cells"),
                         .is_known = false,
                         .is_read = true};
  const OmInteger places[] = {layout.hyps, layout.bindings, layout.context, layout.variables,
                              layout.hyp_variables};
  layout.is_known =
      std::ranges::all_of(places,
                          [&](OmInteger place) { return place >= 0 && place < layout.size; }) &&
      layout.most_hyp_cells >= 0 && layout.most_goal_cells >= 0;
  return layout;
}

// Not a static local: a call that raises, at the end of the stack, would leave its initialisation
// begun, and the next use would end the program.
RecordLayout record_layout;

const RecordLayout& get_record_layout() {
  if (!record_layout.is_read) [[unlikely]]
    record_layout = read_record_layout();
  return record_layout;
}

bool is_record(const RecordLayout& layout, OmObject* record) {
  return is_om_vector(record) && get_vector_stored_size(get_vector(record)) >= layout.size;
}

OmObject* get_slot(OmObject* record, OmSize slot) {
  return get_vector_element(get_vector(record), slot);
}

// What a record says of its hypotheses.
struct KnownHypotheses {
  OmObject* hyps;
  OmObject* vector;
  OmObject* variables;
};

// False when reading it is not plain.
bool read_known(const RecordLayout& layout, OmObject* record, KnownHypotheses* known) {
  if (!is_record(layout, record)) return false;
  *known = {get_slot(record, layout.hyps), get_slot(record, layout.bindings),
            get_slot(record, layout.hyp_variables)};
  return !is_null(known->hyps) && !is_null(known->vector) && !is_null(known->variables);
}

// vesk.variables-left.
OmInteger count_variables(Reading* reading, OmObject* variables, OmInteger left) {
  for (; is_non_empty_om_list(variables); variables = get_pair_cdr(get_pair(variables))) {
    left = count_cells(reading, get_pair_car(get_pair(variables)), left);
    if (left < 0) return left;
  }
  return is_empty_om_list(variables) ? left : LEFT_TO_STEPS;
}

// vesk.hypotheses-left, with the two records that it reads.
OmInteger count_hypotheses(Reading* reading, OmObject* vector, OmObject* hyps,
                           const KnownHypotheses (&known)[2], OmInteger left) {
  for (;;) {
    for (const KnownHypotheses& record : known) {
      if (hyps == record.hyps && vector == record.vector) {
        return count_variables(reading, record.variables, left);
      }
    }
    OmObject* value = dereference(reading->bindings, hyps);
    if (is_null(value)) return LEFT_TO_STEPS;
    if (left == 0) return OVER;
    if (!is_non_empty_om_list(value)) return count_cells(reading, value, left);
    left = count_cells(reading, get_pair_car(get_pair(value)), left - 1);
    if (left < 0) return left;
    hyps = get_pair_cdr(get_pair(value));
  }
}

}  // namespace

OmObject* om_read_goal_shortcut(OmObject* term, OmObject* type, OmObject* hyps, OmObject* vector,
                                OmObject* record) {
  const RecordLayout& layout = get_record_layout();
  Reading reading;
  KnownHypotheses known[2];
  if (!layout.is_known || !read_bindings(vector, &reading.bindings) || !is_record(layout, record) ||
      is_null(get_slot(record, layout.variables))) {
    return nullptr;
  }
  OmObject* context = get_slot(record, layout.context);
  if (!read_known(layout, context, &known[0]) ||
      !read_known(layout, get_slot(context, layout.context), &known[1])) {
    return nullptr;
  }
  reading.variables = get_slot(record, layout.variables);
  OmInteger hyps_left = count_hypotheses(&reading, vector, hyps, known, layout.most_hyp_cells);
  OmObject* hypothesis_variables = reading.variables;
  // As the steps read them: the type first, from an allowance of its own, and then the term, from
  // what the type leaves. Neither is read unless the hypotheses fit in theirs.
  OmInteger left = hyps_left < 0 ? hyps_left : count_cells(&reading, type, layout.most_goal_cells);
  if (left >= 0) left = count_cells(&reading, term, left);
  if (left == LEFT_TO_STEPS) return nullptr;
  if (hyps_left >= 0) {
    set_vector_element(get_vector(record), layout.hyp_variables, hypothesis_variables);
  }
  set_vector_element(get_vector(record), layout.variables, reading.variables);
  return left >= 0 ? get_true_boolean_object() : get_false_boolean_object();
}
