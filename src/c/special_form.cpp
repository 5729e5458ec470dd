#include "c/special_form.h"

#include <algorithm>

#include "c/application.h"
#include "c/choice.h"
#include "c/closure.h"
#include "c/evaluator.h"
#include "c/in_place.h"
#include "c/loop.h"
#include "c/object.h"
#include "c/operation.h"
#include "c/symbol.h"

OmObject* eval_if_expression(Node* node, Frame frame) {
  auto* branch = static_cast<Branch*>(node);
  if (require_boolean(evaluate(branch->test, frame), branch->complaint)) {
    return continue_with(branch->consequent, frame);
  }
  return continue_with(branch->alternative, frame);
}

namespace {

// --- if, and, or, cond: all of them become chains of branches ---

struct Targets {
  Node* consequent;
  Node* alternative;
};

Node* analyse_test(OmObject* test, Targets targets, const char* complaint, Context context);

Node* analyse_conjunction(OmObject* form, Targets targets, Context context) {
  constexpr const char* complaint = "Arguments should be boolean values";
  if (!has_argument_count(form, 2)) return create_failure(argument_count_message);
  targets.consequent = analyse_test(get_om_list_element(form, 2), targets, complaint, context);
  return analyse_test(get_om_list_element(form, 1), targets, complaint, context);
}

Node* analyse_disjunction(OmObject* form, Targets targets, Context context) {
  constexpr const char* complaint = "Arguments should be boolean value";
  if (!has_argument_count(form, 2)) return create_failure(argument_count_message);
  targets.alternative = analyse_test(get_om_list_element(form, 2), targets, complaint, context);
  return analyse_test(get_om_list_element(form, 1), targets, complaint, context);
}

// A node that goes on to one of the targets. `and` and `or` hand them down and make no boolean.
Node* analyse_test(OmObject* test, Targets targets, const char* complaint, Context context) {
  if (is_om_boolean(test)) return get_boolean(test) ? targets.consequent : targets.alternative;
  check_stack_depth();
  context.depth++;
  if (is_form_of(test, get_and_symbol_object(), context.scope)) {
    return guard_depth(analyse_conjunction(test, targets, context), context);
  }
  if (is_form_of(test, get_or_symbol_object(), context.scope)) {
    return guard_depth(analyse_disjunction(test, targets, context), context);
  }
  Branch* branch = allocate(Branch{{eval_if_expression},
                                   {},
                                   targets.consequent,
                                   targets.alternative,
                                   analyse(test, as_operand(context)),
                                   complaint});
  prepare_test_in_place(branch);
  return guard_depth(branch, context);
}

Targets create_boolean_targets() {
  return {create_constant(get_true_boolean_object()), create_constant(get_false_boolean_object())};
}

Node* analyse_and(OmObject* form, Context context) {
  return analyse_conjunction(form, create_boolean_targets(), context);
}

Node* analyse_or(OmObject* form, Context context) {
  return analyse_disjunction(form, create_boolean_targets(), context);
}

Node* analyse_if(OmObject* form, Context context) {
  if (!has_argument_count(form, 3)) return create_failure(argument_count_message);
  Targets targets{analyse(get_om_list_element(form, 2), context),
                  analyse(get_om_list_element(form, 3), context)};
  return analyse_test(get_om_list_element(form, 1), targets, "Test should be a boolean value",
                      context);
}

Node* analyse_case(OmObject* clause, Node* later_cases, Context context) {
  if (!is_om_list(clause)) return create_failure("Cond case should be a list");
  if (get_om_list_size(clause) != 2) return create_failure("Wrong number of arguments for a case");
  Targets targets{analyse(get_om_list_element(clause, case_result), context), later_cases};
  return analyse_test(get_head_om_list(clause), targets, "Case test should be a boolean value",
                      context);
}

Node* analyse_cond(OmObject* form, Context context) {
  if (has_argument_count(form, 0)) {
    return create_failure("Wrong number of arguments passed to cond");
  }
  Node* chain = create_failure("No true case found for cond");
  // Each case runs inside the one before it, and so counts as a level deeper.
  context.depth += static_cast<int>(get_om_list_size(form) - 1);
  for (OmObject* clause : elements_of(reverse_om_list(get_tail_om_list(form)))) {
    context.depth--;
    chain = analyse_case(clause, chain, context);
  }
  return chain;
}

// --- let ---

// Past the slots that a choice keeps, each clause of a nest would bind its result to a slot of its
// own: a procedure of many clauses would take a frame of as many words, which each call clears and
// a proof keeps while it goes on inside the call. But the rest of the nest runs only where the
// result was false, since `=` as it was made gives true for false alone. So the rest takes the
// result's slot for its own, and reads the result from a slot that holds false for the whole nest.
// The guard before the test sees to a rebinding of `=`, which may let another value through: it
// then runs the body as a form, in the bindings that the frame holds.
struct ResultGuard : Node {
  Node* body;
  OmObject* form;
  const Scope* scope;
};

OmObject* eval_result_guard(Node* node, Frame frame) {
  auto* guard = static_cast<ResultGuard*>(node);
  if (is_intact<is_om_object_equal>) [[likely]] {
    return continue_with(guard->body, frame);
  }
  return eval_om_object(guard->form, get_global_function_environment(),
                        capture_environment(guard->scope, frame));
}

bool may_give_result_slot(OmObject* name, const Context& context) {
  return is_om_symbol(name) && context.next_slot >= largest_unrolled_count &&
         is_intact<is_om_object_equal> && name != get_if_symbol_object() &&
         name != get_is_equal_symbol_object();
}

// Recognises a shape of the kernel's code: see "Shapes that the evaluator recognises"
// (docs/shapes.md), under "Clauses in turn".
Node* analyse_result_for_rest(OmObject* name, OmObject* value, OmObject* body, OmObject* otherwise,
                              Context context) {
  bool holds_false_here = context.false_slot < 0;
  if (holds_false_here) {
    context.false_slot = context.next_slot++;
    context.code->frame_size = std::max<std::intptr_t>(context.code->frame_size, context.next_slot);
  }
  int slot = context.next_slot;
  Node* value_node = analyse(value, as_operand(context));
  // As in analyse_if, whose form the body is.
  Context inside = bind_to_next_slot(name, context);
  inside.depth++;
  Context rest = bind_node(name, create_variable(context.false_slot), context);
  rest.next_slot = slot;
  rest.depth = inside.depth;
  Targets targets{analyse(otherwise, rest), analyse(name, inside)};
  Node* test =
      analyse_test(get_om_list_element(body, 1), targets, "Test should be a boolean value", inside);
  Node* guarded =
      allocate(ResultGuard{{eval_result_guard}, guard_depth(test, inside), body, inside.scope});
  Node* let = create_let(slot, value_node, guarded);
  if (!holds_false_here) return let;
  return create_let(context.false_slot, create_constant(get_false_boolean_object()), let);
}

Node* analyse_let(OmObject* form, Context context) {
  if (!has_argument_count(form, 3)) {
    return create_failure("Wrong number of arguments for let expression");
  }
  OmObject* name = get_om_list_element(form, 1);
  OmObject* value = get_om_list_element(form, 2);
  OmObject* body = get_om_list_element(form, 3);
  if (Node* local =
          is_om_symbol(name) ? analyse_local_function(name, value, body, context) : nullptr) {
    return local;
  }
  if (Node* choice = analyse_choice(name, value, body, context)) return choice;
  if (may_give_result_slot(name, context)) {
    if (OmObject* otherwise = find_otherwise(name, body, context.scope)) {
      return analyse_result_for_rest(name, value, body, otherwise, context);
    }
  }
  // Lending the frame is worth its copies only where a call in the value could take it over.
  bool lends = can_lend_frame(context) && may_end_in_call(value);
  Node* value_node = analyse(value, lends ? as_lent_value(context) : as_operand(context));
  Context inside = bind_to_next_slot(name, context);
  Node* body_node = is_om_symbol(name) ? analyse(body, inside)
                                       : create_failure("Let variable should be a symbol");
  return lends ? create_lending_let(context.next_slot, value_node, body_node)
               : create_let(context.next_slot, value_node, body_node);
}

// --- trap-error ---

OmObject* eval_trap_error_expression(Node* node, Frame frame) {
  auto* call = static_cast<Call*>(node);
  Outcome outcome = run_trapped([=] { return evaluate(get_arguments(call)[0], frame); });
  if (is_not_null(outcome.value)) return outcome.value;
  OmObject* handler = evaluate(get_arguments(call)[1], frame);
  Node* exception = create_constant(outcome.exception);
  OmObject* form = list_of(get_om_list_element(call->form, 2), outcome.exception);
  return apply_value(handler, {form, call->scope, &exception, 1, call->is_tail}, frame);
}

// For the forms that only need their arguments analysed.
Node* analyse_as_call(Executor* eval, OmObject* form, Context context) {
  Call* call = analyse_arguments(form, context);
  call->eval = eval;
  return call;
}

Node* analyse_trap_error(OmObject* form, Context context) {
  if (!has_argument_count(form, 2)) {
    return create_failure("Wrong number of arguments for trap-error");
  }
  return analyse_as_call(eval_trap_error_expression, form, context);
}

// --- defun, eval-om, type, c.quote, c.mcons ---

OmObject* eval_definition(Node* node, Frame) {
  return eval_defun_expression(static_cast<Constant*>(node)->value);
}

Node* analyse_defun(OmObject* form, Context) {
  if (!has_argument_count(form, 3)) return create_failure(definition_count_message);
  return allocate(Constant{{eval_definition}, form});
}

OmObject* eval_eval_om_expression(Node* node, Frame frame) {
  auto* call = static_cast<Call*>(node);
  OmObject* form = evaluate(get_arguments(call)[0], frame);
  return eval_om_object(form, get_global_function_environment(),
                        capture_environment(call->scope, frame));
}

Node* analyse_eval_om(OmObject* form, Context context) {
  if (!has_argument_count(form, 1)) return create_failure("Wrong number of arguments for eval-om");
  return analyse_as_call(eval_eval_om_expression, form, context);
}

Node* analyse_type(OmObject* form, Context context) {
  return analyse(get_om_list_element(form, 1), context);
}

Node* analyse_c_quote(OmObject* form, Context) {
  return create_constant(get_om_list_element(form, 1));
}

OmObject* eval_c_mcons_expression(Node* node, Frame frame) {
  auto* call = static_cast<Call*>(node);
  Node** last = get_arguments(call) + call->count - 1;
  ListBuilder list;
  for (Node** element = get_arguments(call); element != last; element++) {
    append_element(&list, evaluate(*element, frame));
  }
  return finish_list(&list, evaluate(*last, frame));
}

Node* analyse_c_mcons(OmObject* form, Context context) {
  if (has_argument_count(form, 0)) return create_constant(get_empty_om_list());
  Node* node = analyse_as_call(eval_c_mcons_expression, form, context);
  std::span parts(get_arguments(static_cast<Call*>(node)), get_om_list_size(form) - 1);
  // Nothing can tell a list from a copy of it, so a constant one is built only once.
  bool is_constant =
      std::ranges::all_of(parts, [](Node* part) { return part->kind == NODE_CONSTANT; });
  return is_constant ? create_constant(evaluate(node, nullptr)) : node;
}

constexpr struct {
  OmObject** symbol;
  FormAnalyser* analyse;
} special_forms[] = {
    {&c_mcons_symbol_object, analyse_c_mcons}, {&if_symbol_object, analyse_if},
    {&and_symbol_object, analyse_and},         {&or_symbol_object, analyse_or},
    {&cond_symbol_object, analyse_cond},       {&trap_error_symbol_object, analyse_trap_error},
    {&defun_symbol_object, analyse_defun},     {&lambda_symbol_object, analyse_lambda},
    {&let_symbol_object, analyse_let},         {&freeze_symbol_object, analyse_freeze},
    {&c_loop_symbol_object, analyse_c_loop},   {&c_recur_symbol_object, analyse_c_recur},
    {&eval_om_symbol_object, analyse_eval_om}, {&type_symbol_object, analyse_type},
    {&c_quote_symbol_object, analyse_c_quote},
};

}  // namespace

FormAnalyser* find_special_form(OmObject* symbol) {
  for (const auto& special_form : special_forms) {
    if (*special_form.symbol == symbol) return special_form.analyse;
  }
  return nullptr;
}
