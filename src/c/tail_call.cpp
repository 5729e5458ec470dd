/*
 * Decides whether a function body can become a loop, and builds that loop. optimize_tail_call runs
 * the classification first: it walks the body with one shared Classification and passes down
 * whether each form is in tail position. If that succeeds, the rewriting turns the self call into
 * c.recur and wraps the body in c.loop. The rewriting checks no shapes itself, so it must follow a
 * classification of the same body.
 */
#include "c/tail_call.h"

#include "c/exception.h"
#include "c/special_form.h"
#include "c/symbol.h"

namespace {

// --- Classification ---

struct Classification {
  OmObject* function;
  OmSize parameter_size;
  // Only ever moves to DEFUN_TYPE_NON_TAIL_CALL, never back.
  DefunType defun_type = DEFUN_TYPE_POSSIBLY_TAIL_CALL;
  int self_call_number = 0;
};

void analyse_tail_call_helper(Classification* state, OmObject* form, bool is_tail);

// The size includes the head, so an `if` with its 3 arguments has size 4. A cond clause has no
// head: a count of 1 means size 2, a test and its result.
void require_argument_count(OmObject* form, OmSize count, const char* message) {
  if (get_om_list_size(form) != count + 1) throw_om_exception(message);
}

// False when this reference is one too many.
bool count_self_reference(Classification* state) {
  if (++state->self_call_number > 1) state->defun_type = DEFUN_TYPE_NON_TAIL_CALL;
  return state->self_call_number == 1;
}

// A self call outside tail position settles the answer, and so does a second reference; the
// argument count is checked only past both tests. The arguments are visited as non-tail, so a
// nested self call, as in (f (f X)), rules the loop out.
void visit_self_call(Classification* state, OmObject* form, bool is_tail) {
  if (!is_tail) state->defun_type = DEFUN_TYPE_NON_TAIL_CALL;
  if (!is_tail || !count_self_reference(state)) return;
  require_argument_count(form, state->parameter_size,
                         "Wrong number of arguments for function application");
  for (OmObject* argument : elements_of(get_tail_om_list(form))) {
    analyse_tail_call_helper(state, argument, false);
  }
}

// Visits the elements of the list from `first` on. Those from `first_tail` on are in its position.
void visit_elements(Classification* state, OmObject* list, OmSize first, OmSize first_tail,
                    bool is_tail) {
  OmSize size = get_om_list_size(list);
  for (OmSize index = first; index < size; index++) {
    analyse_tail_call_helper(state, get_om_list_element(list, index),
                             is_tail && index >= first_tail);
  }
}

void visit_if(Classification* state, OmObject* form, bool is_tail) {
  require_argument_count(form, 3, "Wrong number of arguments for if expression");
  visit_elements(state, form, 1, find_first_tail_element(form), is_tail);
}

void visit_cond(Classification* state, OmObject* form, bool is_tail) {
  if (get_om_list_size(form) < 2) throw_om_exception("No true case found for cond");
  for (OmObject* clause : elements_of(get_tail_om_list(form))) {
    if (!is_om_list(clause)) throw_om_exception("Cond case should be a list");
    require_argument_count(clause, 1, "Wrong number of arguments for a case");
    visit_elements(state, clause, 0, case_result, is_tail);
  }
}

void visit_let(Classification* state, OmObject* form, bool is_tail) {
  require_argument_count(form, 3, "Wrong number of arguments for let expression");
  if (!is_om_symbol(get_om_list_element(form, 1))) {
    throw_om_exception("Let variable should be a symbol");
  }
  // Starts at 2 because element 1 is the variable's name, not a form to visit.
  visit_elements(state, form, 2, find_first_tail_element(form), is_tail);
}

void analyse_tail_call_helper(Classification* state, OmObject* form, bool is_tail) {
  OmObject* head = get_head_om_list(form);
  // Once the answer is no the walk stops, so malformed forms further on raise nothing.
  if (state->defun_type == DEFUN_TYPE_NON_TAIL_CALL || !is_om_symbol(head)) return;
  check_stack_depth();
  if (head == state->function) return visit_self_call(state, form, is_tail);
  if (head == get_if_symbol_object()) return visit_if(state, form, is_tail);
  if (head == get_cond_symbol_object()) return visit_cond(state, form, is_tail);
  if (head == get_let_symbol_object()) return visit_let(state, form, is_tail);
  // Arguments are evaluated before the call, so none is in tail position. The function's name
  // passed as a value counts as a reference: with one self call it makes 2, and the body is left
  // alone.
  for (OmObject* argument : elements_of(get_tail_om_list(form))) {
    if (argument == state->function) count_self_reference(state);
    analyse_tail_call_helper(state, argument, false);
  }
}

// --- Rewriting. The classification has checked the shape of every form on the way. ---

OmObject* tail_call_to_c_recur_expression(OmObject* function, OmObject* form);

// A copy of the list, with the elements from `first_tail` on rewritten.
OmObject* rewrite_tail_elements(OmObject* function, OmObject* list, OmSize first_tail) {
  ListBuilder copy;
  OmSize index = 0;
  for (OmObject* element : elements_of(list)) {
    bool is_tail = index++ >= first_tail;
    append_element(&copy, is_tail ? tail_call_to_c_recur_expression(function, element) : element);
  }
  return finish_list(&copy);
}

OmObject* tail_call_to_c_recur_expression(OmObject* function, OmObject* form) {
  check_stack_depth();
  OmObject* head = get_head_om_list(form);
  // The arguments stay as they are: a self call inside them would have failed the classification.
  if (head == function) return create_om_list(get_c_recur_symbol_object(), get_tail_om_list(form));
  // The tail positions of a cond lie one level down, so each clause is copied on its own.
  if (head == get_cond_symbol_object()) {
    ListBuilder clauses;
    for (OmObject* clause : elements_of(get_tail_om_list(form))) {
      append_element(&clauses, rewrite_tail_elements(function, clause, case_result));
    }
    return create_om_list(head, finish_list(&clauses));
  }
  OmSize first_tail = find_first_tail_element(form);
  // 0 stands for a form with no tail element, which is given back uncopied.
  return first_tail == 0 ? form : rewrite_tail_elements(function, form, first_tail);
}

// The loop variables keep the old parameter names, so the body needs no renaming, and fresh
// symbols become the function's parameters. Parameters (A B) give the bindings (A G1 B G2), with
// G1 and G2 the fresh ones. With no parameters the bindings are empty and *parameters_ref stays
// untouched.
OmObject* wrap_function_with_c_loop_expression(Vector** parameters_ref, OmSize parameter_size,
                                               OmObject* body_object) {
  ListBuilder bindings;
  if (parameter_size > 0) {
    Vector* variables =
        std::exchange(*parameters_ref, create_auto_increment_om_symbols(parameter_size));
    for (OmSize index = 0; index < parameter_size; index++) {
      append_element(&bindings, get_vector_element(variables, index));
      append_element(&bindings, get_vector_element(*parameters_ref, index));
    }
  }
  return list_of(get_c_loop_symbol_object(), finish_list(&bindings), body_object);
}

OmObject* remove_tail_recursion(OmObject* function, Vector** parameters_ref, OmSize parameter_size,
                                OmObject* body_object) {
  return wrap_function_with_c_loop_expression(
      parameters_ref, parameter_size, tail_call_to_c_recur_expression(function, body_object));
}

}  // namespace

bool analyse_tail_call(OmObject* function_symbol_object, OmSize parameter_size,
                       OmObject* body_object) {
  // Under another head no self call can be in tail position, so the walk is spared.
  OmObject* head = get_head_om_list(body_object);
  if (head != function_symbol_object && head != get_if_symbol_object() &&
      head != get_cond_symbol_object() && head != get_let_symbol_object()) {
    return false;
  }
  Classification state{function_symbol_object, parameter_size};
  analyse_tail_call_helper(&state, body_object, true);
  // A count of 0 means that the walk met no self reference, so there is nothing to loop.
  return state.defun_type == DEFUN_TYPE_POSSIBLY_TAIL_CALL && state.self_call_number == 1;
}

OmObject* optimize_tail_call(OmObject* function_symbol_object, Vector** parameters_ref,
                             OmSize parameter_size, OmObject* body_object) {
  if (!analyse_tail_call(function_symbol_object, parameter_size, body_object)) return body_object;
  return remove_tail_recursion(function_symbol_object, parameters_ref, parameter_size, body_object);
}
