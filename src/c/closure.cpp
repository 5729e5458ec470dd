#include "c/closure.h"

#include <algorithm>

#include "c/application.h"
#include "c/choice.h"
#include "c/special_form.h"
#include "c/symbol.h"

namespace {

// --- Chains of lambdas ---

bool is_lambda_form(OmObject* form, const Scope* scope) {
  return is_form_of(form, get_lambda_symbol_object(), scope) && has_argument_count(form, 2) &&
         is_om_symbol(get_om_list_element(form, 1));
}

// The number of lambdas that the form starts with, one directly inside the other.
int count_lambdas(OmObject* form, const Scope* scope) {
  int count = 0;
  for (; count < largest_unrolled_count && is_lambda_form(form, scope);
       form = get_om_list_element(form, 2)) {
    count++;
    if (get_om_list_element(form, 1) == get_lambda_symbol_object()) break;
  }
  return count;
}

// Binds the parameters of the first `count` lambdas to the next slots, and analyses what is inside.
Node* analyse_inside_lambdas(OmObject* form, int count, Context context) {
  for (; count > 0; count--, form = get_om_list_element(form, 2)) {
    context = bind_to_next_slot(get_om_list_element(form, 1), context);
  }
  return analyse(form, context);
}

// Analyses the body of a closure that has been given `count` arguments beyond its own.
[[gnu::cold]] void analyse_closure_code(Lambda* lambda, Code* code, int count) {
  code->frame_size = 1 + lambda->capture_size;
  Context context{code, lambda->scope, 1 + lambda->capture_size};
  OmObject* body = is_null(lambda->inner_body) ? lambda->body : lambda->inner_body;
  code->entry = enter_choices(*code, analyse_inside_lambdas(body, count, context));
}

// --- Making closures ---

// The slots to capture follow the record.
struct Abstraction : Node {
  Lambda* lambda;
};

template <int fixed_count>
OmObject* eval_lambda_expression(Node* node, Frame frame) {
  auto* abstraction = static_cast<Abstraction*>(node);
  int count = fixed_count == ANY_COUNT ? abstraction->lambda->capture_size : fixed_count;
  OmObject* closure = create_closure_om_function(abstraction->lambda, count);
  const int* slots = get_trailing<int>(abstraction);
#pragma GCC unroll largest_unrolled_count
  for (int index = 0; index < count; index++) {
    get_om_closure_captures(closure)[index] = frame[slots[index]];
  }
  return closure;
}

// The code has been analysed by then, so that nothing but the call that gives the result is made
// here, and nothing is held here across it but the frame.
template <int fixed_count>
[[gnu::noinline]] OmObject* run_closure_frame(OmObject* closure, OmObject* argument) {
  Lambda* lambda = get_om_closure_lambda(closure);
  return run_in_new_frame<true>(lambda->code, [&](Frame frame) {
    if constexpr (fixed_count == ANY_COUNT) return fill_closure_frame(frame, closure, argument);
    frame[0] = argument;
    copy_values(frame + 1, get_om_closure_captures(closure), fixed_count);
  });
}

// The frame is made in a function of its own, so that it can go before the call that gives its
// result. This one holds nothing while that call runs.
template <int fixed_count>
OmObject* eval_closure_body(OmObject* closure, OmObject* argument);

template <int fixed_count>
[[gnu::cold, gnu::noinline]] OmObject* analyse_closure_body(OmObject* closure, OmObject* argument) {
  Lambda* lambda = get_om_closure_lambda(closure);
  analyse_closure_code(lambda, &lambda->code, 0);
  return eval_closure_body<fixed_count>(closure, argument);
}

template <int fixed_count>
OmObject* eval_closure_body(OmObject* closure, OmObject* argument) {
  if (is_null(get_om_closure_lambda(closure)->code.entry)) [[unlikely]] {
    return analyse_closure_body<fixed_count>(closure, argument);
  }
  return make_call_after_frame_if_left(run_closure_frame<fixed_count>(closure, argument));
}

void capture_variable(OmObject* name, const Scope* outside, Context* inside) {
  if (is_not_null(find_variable(name, outside)) && is_null(find_variable(name, inside->scope))) {
    *inside = bind_to_next_slot(name, *inside);
  }
}

// Binds, inside the closure, every variable of the scope outside that the form mentions.
void capture_mentioned_variables(OmObject* form, const Scope* outside, Context* inside) {
  check_stack_depth();
  for (OmObject* element : elements_of(form)) capture_mentioned_variables(element, outside, inside);
  if (is_om_symbol(form)) capture_variable(form, outside, inside);
  // There is no telling which variables a form made at run time will mention.
  if (form != get_eval_om_symbol_object()) return;
  for (const Scope* entry = outside; is_not_null(entry->outer); entry = entry->outer) {
    capture_variable(entry->name, outside, inside);
  }
}

// Completes a lambda whose captures and parameter are bound in `inside`.
void finish_lambda(Lambda* lambda, OmObject* body, const Context& inside) {
  lambda->capture_size = inside.next_slot - 1;
  lambda->native_function =
      choose_by_count(lambda->capture_size, []<int fixed> { return eval_closure_body<fixed>; });
  lambda->body = body;
  lambda->scope = inside.scope;
}

// `parameter` is null for a frozen expression. The body is analysed when it first runs.
Lambda* create_lambda(OmObject* parameter, OmObject* body, const Scope* outside) {
  Lambda* lambda = allocate(Lambda{nullptr, is_not_null(parameter), 0});
  Context inside{&lambda->code, create_outermost_scope(outside->environment), is_null(parameter)};
  if (is_not_null(parameter)) inside = bind_to_next_slot(parameter, inside);
  if (is_not_null(outside->outer)) capture_mentioned_variables(body, outside, &inside);
  finish_lambda(lambda, body, inside);
  lambda->parameter = parameter;
  if (is_not_null(parameter)) lambda->chain_size = 1 + count_lambdas(body, inside.scope);
  return lambda;
}

// The node that makes the closure, from the nodes outside that its captures are copies of.
template <typename Source>
Node* create_abstraction(Lambda* lambda, Source source_of_capture) {
  int count = lambda->capture_size;
  Executor* eval = choose_by_count(count, []<int fixed> { return eval_lambda_expression<fixed>; });
  Abstraction* abstraction = allocate(Abstraction{{eval}, lambda}, count * sizeof(int));
  Node* node = abstraction;
  for (const Scope* entry = lambda->scope; count > 0; entry = entry->outer) {
    Node* variable = source_of_capture(entry, --count);
    get_trailing<int>(abstraction)[count] = variable->slot;
    // A local function is in its slot only once it has been evaluated.
    if (variable->kind != NODE_VARIABLE) node = create_let(variable->slot, variable, node);
  }
  return node;
}

Node* analyse_abstraction(OmObject* parameter, OmObject* body, const Scope* outside) {
  Lambda* lambda = create_lambda(parameter, body, outside);
  return create_abstraction(
      lambda, [&](const Scope* entry, int) { return find_variable(entry->name, outside); });
}

// --- Local functions ---

// The node of the variable. Its slot is null until the closure is needed, and the node that makes
// the closure is analysed only then: most local functions of a procedure are only ever thawed or
// called where they are, and the walk for their captures goes over all the clauses nested inside.
struct LocalFunction : Node {
  Node* abstraction;
  OmObject* form;
  int parameter_size;  // Of the whole chain; 0 for a frozen expression.
  // For the body: that of the `let`. The call that goes on with it is the last thing that the `let`
  // does, so the parameters may take the function's own slot, and those after it.
  Context context;
  Node* body;  // Analysed for the first call that goes on with it.
};

OmObject* eval_local_function(Node* node, Frame frame) {
  if (is_null(frame[node->slot])) {
    check_stack_depth();
    auto* local = static_cast<LocalFunction*>(node);
    if (is_null(local->abstraction)) {
      local->abstraction = analyse(local->form, as_operand(local->context));
    }
    frame[node->slot] = evaluate(local->abstraction, frame);
  }
  return frame[node->slot];
}

// The body takes the function's own slot and those above it for its parameters, so it can go on
// here only if nothing reads those slots once it has its value. The body was analysed where the
// `let` is, so it can only give a jump where the call can.
// Recognises a shape of the kernel's code: see "Shapes that the evaluator recognises"
// (docs/shapes.md), under "Local functions of a head".
Node* find_local_body(Node* variable, int count, const Context& context) {
  if (variable->eval != eval_local_function) return nullptr;
  auto* local = static_cast<LocalFunction*>(variable);
  if (count != local->parameter_size || context.code != local->context.code ||
      local->context.next_slot < context.free_above ||
      (local->context.is_tail && !context.is_tail)) {
    return nullptr;
  }
  if (is_null(local->body)) {
    local->body = count == 0 ? analyse(get_om_list_element(local->form, 1), local->context)
                             : analyse_inside_lambdas(local->form, count, local->context);
  }
  return local->body;
}

// (freeze ((F A) B)), where F is a local function of that many parameters and A and B are
// variables: the frozen closure holds F's captures and the arguments, and runs F's body itself.
// F's closure is not made for it, nor is a second frame entered when it is thawed.
// Recognises a shape of the kernel's code: see "Shapes that the evaluator recognises"
// (docs/shapes.md), under "A frozen call of a local function".
Node* analyse_frozen_local_call(OmObject* body, const Scope* outside) {
  Node* arguments[largest_unrolled_count];
  int count = 0;
  OmObject* head = body;
  for (; is_non_empty_om_list(head) && has_argument_count(head, 1); head = get_head_om_list(head)) {
    if (count == largest_unrolled_count) return nullptr;
    OmObject* argument = get_om_list_element(head, 1);
    if (!is_om_symbol(argument)) return nullptr;
    arguments[count] = find_variable(argument, outside);
    if (is_null(arguments[count++])) return nullptr;
  }
  Node* function = is_om_symbol(head) ? find_variable(head, outside) : nullptr;
  if (count == 0 || is_null(function) || function->eval != eval_local_function) return nullptr;
  auto* local = static_cast<LocalFunction*>(function);
  if (local->parameter_size != count) return nullptr;

  // The names inside resolve where F was made; its parameters, bound last, hide any of them.
  const Scope* definition = local->context.scope;
  Lambda* lambda = allocate(Lambda{nullptr, 0, 0});
  Context inside{&lambda->code, create_outermost_scope(definition->environment), 1};
  OmObject* inner_body = local->form;
  for (int index = 0; index < count; index++) inner_body = get_om_list_element(inner_body, 2);
  if (is_not_null(definition->outer)) capture_mentioned_variables(inner_body, definition, &inside);
  int captured = inside.next_slot - 1;
  OmObject* parameters = local->form;
  for (int index = 0; index < count; index++, parameters = get_om_list_element(parameters, 2)) {
    inside = bind_to_next_slot(get_om_list_element(parameters, 1), inside);
  }
  finish_lambda(lambda, body, inside);
  lambda->inner_body = inner_body;
  // The arguments were gathered from the last one in.
  return create_abstraction(lambda, [&](const Scope* entry, int index) {
    return index < captured ? find_variable(entry->name, definition)
                            : arguments[count - 1 - (index - captured)];
  });
}

// --- Curried calls ---

// ((F A) B) and longer. The nodes of the arguments follow the record.
struct CurriedCall : Node {
  Node* function;   // Or the body, when that is a local function's.
  Call* last_step;  // The same call, as one application after another.
};

bool is_step(Node* node) { return node->kind == NODE_STEP; }

// Whatever was bound inside the `let`, the function's own slot included, is dead by now, so the
// parameters may take those slots.
template <int count>
OmObject* eval_local_call(Node* node, Frame frame) {
  auto* call = static_cast<CurriedCall*>(node);
  return with_values<count>(get_trailing<Node*>(call), count, frame, [&](OmObject** values, int) {
    copy_values(frame + call->slot, values, count);
    return continue_with(call->function, frame);
  });
}

[[gnu::noinline]] OmObject* run_steps(OmObject* function, Call* step, Frame frame) {
  if (is_step(get_call_head(step))) {
    function = run_steps(function, static_cast<Call*>(get_call_head(step)), frame);
  }
  return apply_to_arguments(function, step, frame);
}

template <int count>
OmObject* eval_curried_call(Node* node, Frame frame) {
  auto* call = static_cast<CurriedCall*>(node);
  OmObject* closure = evaluate(call->function, frame);
  if (!is_closure_om_function(closure) || get_om_closure_lambda(closure)->chain_size != count) {
    return run_steps(closure, call->last_step, frame);
  }
  Lambda* lambda = get_om_closure_lambda(closure);
  if (is_null(lambda->chain_code.entry)) {
    analyse_closure_code(lambda, &lambda->chain_code, count - 1);
  }
  Node** arguments = get_trailing<Node*>(call);
  OmObject* values[count];
#pragma GCC unroll largest_unrolled_count
  for (int index = 0; index < count; index++) values[index] = evaluate(arguments[index], frame);
  auto fill = [&](Frame callee) {
    fill_closure_frame(callee, closure, values[0]);
    copy_values(callee + 1 + lambda->capture_size, values + 1, count - 1);
  };
  if (!call->last_step->is_tail || !fits_in_frame(lambda->chain_code, frame)) {
    return run_in_new_frame(lambda->chain_code, fill);
  }
  fill(frame);
  return jump_to(lambda->chain_code.entry);
}

CurriedCall* gather_steps(Call* last_step, int count) {
  CurriedCall* call = allocate(CurriedCall{{}, last_step, last_step}, count * sizeof(Node*));
  for (; count > 0; count--) {
    auto* step = static_cast<Call*>(call->function);
    get_trailing<Node*>(call)[count - 1] = get_arguments(step)[0];
    call->function = get_call_head(step);
  }
  return call;
}

}  // namespace

Node* analyse_lambda(OmObject* form, Context context) {
  if (!has_argument_count(form, 2)) return create_failure(definition_count_message);
  OmObject* parameter = get_om_list_element(form, 1);
  if (!is_om_symbol(parameter)) return create_failure("Lambda parameter should be a symbol");
  return analyse_abstraction(parameter, get_om_list_element(form, 2), context.scope);
}

Node* analyse_freeze(OmObject* form, Context context) {
  if (!has_argument_count(form, 1)) return create_failure("Wrong number of arguments for freeze");
  OmObject* body = get_om_list_element(form, 1);
  if (Node* node = analyse_frozen_local_call(body, context.scope)) return node;
  return analyse_abstraction(nullptr, body, context.scope);
}

Node* complete_value_call(Call* call, Context context) {
  prepare_value_call(call);
  if (call->count != 1) return call;
  // A chain one step shorter has been gathered already, and gives way to this one.
  if (get_call_head(call)->kind == NODE_CURRIED_CALL) {
    set_call_head(call, static_cast<CurriedCall*>(get_call_head(call))->last_step);
  }
  call->kind = NODE_STEP;
  int count = 0;
  for (Node* step = call; is_step(step); step = get_call_head(static_cast<Call*>(step))) count++;
  if (count > largest_unrolled_count) {
    call->kind = NODE_GENERAL;
    return call;
  }
  CurriedCall* curried = gather_steps(call, count);
  if (Node* body = find_local_body(curried->function, count, context)) {
    curried->slot = std::exchange(curried->function, body)->slot;
    curried->eval =
        choose_by_count(count, []<int fixed> { return eval_local_call<std::max(fixed, 1)>; });
    return curried;
  }
  if (count == 1) return call;
  curried->kind = NODE_CURRIED_CALL;
  curried->eval =
      choose_by_count(count, []<int fixed> { return eval_curried_call<std::max(fixed, 1)>; });
  return curried;
}

// Recognises a shape of the kernel's code: see "Shapes that the evaluator recognises"
// (docs/shapes.md), under "Local functions of a head".
Node* analyse_local_function(OmObject* name, OmObject* value, OmObject* body, Context context) {
  int parameter_size = count_lambdas(value, context.scope);
  bool is_frozen =
      is_form_of(value, get_freeze_symbol_object(), context.scope) && has_argument_count(value, 1);
  if (parameter_size == 0 && !is_frozen) return nullptr;
  int slot = context.next_slot;
  LocalFunction* local = allocate(LocalFunction{
      {eval_local_function, NODE_GENERAL, slot}, nullptr, value, parameter_size, context, nullptr});
  return create_let(slot, create_constant(nullptr), analyse(body, bind_node(name, local, context)));
}

Node* find_frozen_body(Node* variable, const Context& context) {
  return find_local_body(variable, 0, context);
}

OmObject* run_frame_continuation(OmObject* closure, OmObject*) {
  return run_frame_continuation_here(closure);
}

// Recognises a shape of the kernel's code: see "Shapes that the evaluator recognises"
// (docs/shapes.md), under "The rest of a proof in the caller's frame".
bool prepare_continuing_call(Call* call, const Context& context) {
  PrimitiveFunction* primitive = find_primitive_function(get_call_symbol(call));
  if (is_null(primitive) || call->count == 0 || primitive->prepare_continuation == nullptr ||
      primitive->parameter_size != call->count) {
    return false;
  }
  // The body runs while the callee waits for it, and its value is the callee's to use. Where the
  // call's value is the frame's, the body's value is too.
  Context inside = as_last_argument(context);
  inside.is_tail = context.free_above == 0;
  inside.loop_size = -1;
  // The closure takes the next slots, which the body leaves alone.
  int slot = inside.next_slot;
  inside.next_slot += continuation_size;
  inside.code->frame_size = std::max<std::intptr_t>(inside.code->frame_size, inside.next_slot);
  OmObject* frozen = get_om_list_element(call->form, call->count);
  Node* body = nullptr;
  if (is_om_symbol(frozen)) {
    if (Node* variable = find_variable(frozen, context.scope)) {
      body = find_frozen_body(variable, inside);
    }
  } else if (is_non_empty_om_list(frozen) &&
             is_form_of(frozen, get_freeze_symbol_object(), context.scope) &&
             has_argument_count(frozen, 1)) {
    body = analyse(get_om_list_element(frozen, 1), inside);
  }
  if (is_null(body)) return false;
  set_call_continuation(call,
                        allocate(ContinuationLambda{{run_frame_continuation, 0, 0}, body, slot}));
  primitive->prepare_continuation(call);
  return true;
}
