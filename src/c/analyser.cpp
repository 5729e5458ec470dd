#include "c/analyser.h"

#include <algorithm>
#include <cstddef>

#include "c/application.h"
#include "c/choice.h"
#include "c/closure.h"
#include "c/in_place.h"
#include "c/special_form.h"
#include "c/symbol.h"

namespace {

struct Failure : Node {
  const char* message;
};

struct Guard : Node {
  Node* guarded;
};

OmObject* eval_constant(Node* node, Frame) { return static_cast<Constant*>(node)->value; }
OmObject* eval_variable(Node* node, Frame frame) { return frame[node->slot]; }
OmObject* eval_failure(Node* node, Frame) {
  throw_om_exception(static_cast<Failure*>(node)->message);
}

OmObject* eval_guard(Node* node, Frame frame) {
  check_stack_depth();
  return continue_with(static_cast<Guard*>(node)->guarded, frame);
}

template <NodeKind kind>
OmObject* eval_let_expression(Node* node, Frame frame) {
  auto* let = static_cast<Let*>(node);
  frame[let->slot] = fetch<kind>(let->value, frame);
  return continue_with(let->body, frame);
}

template <int count>
OmObject* eval_lending_let(Node* node, Frame frame) {
  auto* let = static_cast<Let*>(node);
  check_stack_depth();
  // Copied as a block, the slots stay in this frame: in registers, each would take a word to save.
  // A block of an odd number of words takes the stack of one more, so an odd last slot goes to a
  // register instead. (No `let` has more slots below it than largest_unrolled_count, so ANY_COUNT
  // keeps none.)
  constexpr int kept_count = std::max(count, 0);
  constexpr bool keeps_last_apart = kept_count % 2 != 0;
  constexpr std::size_t block_size = (kept_count & ~1) * sizeof(OmObject*);
  struct {
    OmObject* slots[std::max(kept_count & ~1, 1)];
  } kept;
  __builtin_memcpy(&kept, frame, block_size);
  [[maybe_unused]] OmObject* last = keeps_last_apart ? frame[kept_count - 1] : nullptr;
  // The value's run is counted where the frame's is: elsewhere, code that chooses counts its own.
  OmObject* value;
  if (is_counted_frame(frame)) {
    begin_run();
    value = end_run(make_call_after_frame_if_left(run_node(let->value, frame)));
  } else {
    value = make_call_after_frame_if_left(run_node(let->value, frame));
  }
  if constexpr (keeps_last_apart) {
    asm volatile("" : "+r"(last));
    frame[kept_count - 1] = last;
  }
  __builtin_memcpy(frame, &kept, block_size);
  frame[let->slot] = value;
  return continue_with(let->body, frame);
}

// A symbol that is no variable in the frame stands for its value in the environment, or for itself.
OmObject* resolve_constant(OmObject* symbol, const Scope* scope) {
  OmObject* value = lookup_environment(symbol, scope->environment);
  return is_null(value) ? symbol : value;
}

Node* analyse_list(OmObject* form, Context context) {
  OmObject* head = get_head_om_list(form);
  if (is_om_symbol(head) && is_null(find_variable(head, context.scope))) {
    OmObject* value = resolve_constant(head, context.scope);
    if (is_om_symbol(value)) return analyse_with_head(value, form, context);
  }
  Call* call = analyse_arguments(form, context);
  call->head = analyse(head, as_operand(context));
  return complete_value_call(call, context);
}

}  // namespace

// The Code that its calls point to may be all that still refers to a running function or lambda.
void initialize_analyser() {
  initialize_choice();
  vesk_register_offset(sizeof(Function));  // That of a UserFunction comes first.
  vesk_register_offset(offsetof(Lambda, code));
  vesk_register_offset(offsetof(Lambda, chain_code));
}

Context bind_variable(OmObject* name, Context context) {
  return bind_node(name, allocate(Node{eval_variable, NODE_VARIABLE, context.next_slot}), context);
}

Context bind_node(OmObject* name, Node* variable, Context context) {
  context.next_slot++;
  context.scope = allocate(Scope{name, variable, context.scope, context.scope->environment});
  context.code->frame_size = std::max<std::intptr_t>(context.code->frame_size, context.next_slot);
  return context;
}

const Scope* create_outermost_scope(Environment* environment) {
  return allocate(Scope{nullptr, nullptr, nullptr, environment});
}

Node* find_variable(OmObject* name, const Scope* scope) {
  while (is_not_null(scope->outer) && scope->name != name) scope = scope->outer;
  return scope->variable;
}

bool is_form_of(OmObject* form, OmObject* symbol, const Scope* scope) {
  return get_head_om_list(form) == symbol && is_null(find_variable(symbol, scope)) &&
         is_null(lookup_environment(symbol, scope->environment));
}

Environment* capture_environment(const Scope* scope, Frame frame) {
  if (is_null(scope->outer)) return scope->environment;
  Environment* environment = create_environment();
  for (; is_not_null(scope->outer); scope = scope->outer) {
    if (is_not_null(lookup_environment(scope->name, environment))) continue;
    extend_environment(scope->name, evaluate(scope->variable, frame), environment);
  }
  set_parent_environment(environment, scope->environment);
  return environment;
}

Node* create_constant(OmObject* value) {
  return allocate(Constant{{eval_constant, NODE_CONSTANT}, value});
}

Node* create_failure(const char* message) { return allocate(Failure{{eval_failure}, message}); }

Node* create_let(int slot, Node* value, Node* body) {
  Executor* eval = choose_by_kind(value, []<NodeKind kind> { return eval_let_expression<kind>; });
  if (value->kind == NODE_PREDICATE && static_cast<Call*>(value)->eval_in_let != nullptr) {
    eval = static_cast<Call*>(value)->eval_in_let;
  }
  return allocate(Let{{eval, NODE_GENERAL, slot}, value, body});
}

Executor* choose_lending_let(int slot) {
  return choose_by_count(slot, []<int fixed> { return eval_lending_let<fixed>; });
}

Node* create_lending_let(int slot, Node* value, Node* body) {
  return allocate(Let{{choose_lending_let(slot), NODE_GENERAL, slot}, value, body});
}

bool can_lend_frame(const Context& context) {
  return context.is_tail && !context.keeps_frame && context.free_above == 0 &&
         context.next_slot <= largest_unrolled_count;
}

Context as_lent_value(Context context) {
  context = as_operand(context);
  context.is_tail = true;
  context.free_above = 0;
  context.loop_size = -1;
  context.is_lent = true;
  return context;
}

Node* guard_depth(Node* node, const Context& context) {
  constexpr int levels_between_guards = 64;
  if (context.depth % levels_between_guards != 0) return node;
  return allocate(Guard{{eval_guard}, node});
}

Node* analyse(OmObject* form, Context context) {
  if (is_non_empty_om_list(form)) {
    check_stack_depth();
    context.depth++;
    return guard_depth(analyse_list(form, context), context);
  }
  if (!is_om_symbol(form)) return create_constant(form);
  if (Node* variable = find_variable(form, context.scope)) return variable;
  return create_constant(resolve_constant(form, context.scope));
}

Node* analyse_with_head(OmObject* symbol, OmObject* form, Context context) {
  if (FormAnalyser* analyse_special_form = find_special_form(symbol)) {
    return analyse_special_form(form, context);
  }
  if (Node* sequence = analyse_sequence(symbol, form, context)) return sequence;
  Call* call = analyse_arguments(form, context, true);
  call->symbol = symbol;
  if (prepare_continuing_call(call, context)) return call;
  if (!prepare_in_place(call, context)) {
    prepare_symbol_call(call);
    return call;
  }
  return chain_ticket_wrappers(call);
}

Call* analyse_arguments(OmObject* form, Context context, bool is_named_call) {
  auto count = static_cast<int>(get_om_list_size(form) - 1);
  Call* call = allocate(Call{}, count * sizeof(Node*));
  call->count = count;
  call->is_tail = context.is_tail && !context.keeps_frame;
  call->is_last = context.is_tail && !context.is_lent;
  call->code = context.code;
  call->form = form;
  call->scope = context.scope;
  Node** argument = get_arguments(call);
  for (OmObject* expression : elements_of(get_tail_om_list(form))) {
    bool is_last = argument == get_arguments(call) + count - 1;
    *argument++ = analyse(
        expression, is_named_call && is_last ? as_last_argument(context) : as_operand(context));
  }
  return call;
}

const Code& get_user_function_code(UserFunction* function) {
  if (is_not_null(function->code.entry)) return function->code;
  Context context{&function->code, create_outermost_scope(get_global_variable_environment()), 0};
  OmObject* body = get_user_function_body(function);
  Vector* parameters = get_user_function_parameters(function);
  if (function->is_rewritten_loop) {
    // The loop's variables start as the arguments, so they can simply be those slots.
    OmObject* bindings = get_om_list_element(body, 1);
    for (; is_non_empty_om_list(bindings);
         bindings = get_tail_om_list(get_tail_om_list(bindings))) {
      context = bind_variable(get_head_om_list(bindings), context);
    }
    context.loop_size = context.next_slot;
    body = get_om_list_element(body, 2);
  } else {
    for (OmObject* parameter : elements_of(parameters)) context = bind_variable(parameter, context);
  }
  function->code.entry = enter_choices(function->code, analyse(body, context));
  return function->code;
}
