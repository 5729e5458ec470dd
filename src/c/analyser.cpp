#include "c/analyser.h"

#include <algorithm>
#include <cstddef>

#include "c/application.h"
#include "c/choice.h"
#include "c/closure.h"
#include "c/in_place.h"
#include "c/sequence.h"
#include "c/special_form.h"
#include "c/symbol.h"
#include "c/thaw.h"
#include "c/ticket_chain.h"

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
  // register instead. (ANY_COUNT, which keeps none, is never chosen: see choose_lending_let.)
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
  set_call_head(call, analyse(head, as_operand(context)));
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

Node* create_variable(int slot) { return allocate(Node{eval_variable, NODE_VARIABLE, slot}); }

Context bind_to_next_slot(OmObject* name, Context context) {
  return bind_node(name, create_variable(context.next_slot), context);
}

namespace {

// The jumps of the entries skip 1, 3, 7, 15... entries, in a pattern that lets ancestor_at take
// steps that grow as it goes.
const Scope* find_jump(const Scope* outer) {
  const Scope* jump = outer->jump;
  return outer->depth - jump->depth == jump->depth - jump->jump->depth ? jump->jump : outer;
}

const Scope* ancestor_at(const Scope* scope, int depth) {
  while (scope->depth > depth) scope = scope->jump->depth >= depth ? scope->jump : scope->outer;
  return scope;
}

// Whether the entry is this one or further out: at once for an entry of the trunk, which a scope
// holds as far as its own trunk entry goes.
bool is_within(const Scope* scope, const Scope* entry) {
  if (entry->trunk_depth == entry->depth) return entry->depth <= scope->trunk_depth;
  return scope->depth >= entry->depth && ancestor_at(scope, entry->depth) == entry;
}

// A symbol keeps the first entry that binds it, and with it that entry's scope, so only a scope of
// code that holds no values of a run: one that a form at run time sees holds them in its
// environment. A binding elsewhere, or a second in the same scope, leaves the symbol to be looked
// for along the scope.
void note_binding(Symbol* symbol, const Scope* scope) {
  if (scope->environment != get_global_variable_environment()) {
    symbol->is_bound_again = true;
  } else if (is_null(symbol->binding)) {
    symbol->binding = scope;
  } else if (symbol->binding->outermost == scope->outermost) {
    symbol->is_bound_again = true;
  }
}

}  // namespace

Context bind_node(OmObject* name, Node* variable, Context context) {
  const Scope* outer = context.scope;
  bool is_trunk = outer->trunk_depth == outer->depth && !outer->has_inner;
  outer->has_inner = true;
  int depth = outer->depth + 1;
  auto* scope = allocate(Scope{name, variable, outer, outer->environment, depth, find_jump(outer),
                               outer->outermost, is_trunk ? depth : outer->trunk_depth, false});
  if (is_om_symbol(name)) note_binding(get_symbol(name), scope);
  context.scope = scope;
  context.next_slot++;
  context.code->frame_size = std::max<std::intptr_t>(context.code->frame_size, context.next_slot);
  return context;
}

const Scope* create_outermost_scope(Environment* environment) {
  auto* scope =
      allocate(Scope{nullptr, nullptr, nullptr, environment, 0, nullptr, nullptr, 0, false});
  scope->jump = scope;
  scope->outermost = scope;
  return scope;
}

// A body nests as deep as it has clauses, and a look along the whole scope for every name would
// take time that grows with the square of that. So where a symbol was first bound by an entry of
// this scope's tree, and no other entry of the tree binds it, that entry is the one to find, if
// it is in the scope at all. Only other names are looked for along the scope.
Node* find_variable(OmObject* name, const Scope* scope) {
  if (is_om_symbol(name) && !get_symbol(name)->is_bound_again) {
    const Scope* binding = get_symbol(name)->binding;
    if (is_null(binding)) return nullptr;
    if (binding->outermost == scope->outermost) {
      return is_within(scope, binding) ? binding->variable : nullptr;
    }
  }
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
  if (value->kind == NODE_IN_PLACE_UP_TO_TWO && static_cast<Call*>(value)->eval_in_let != nullptr) {
    return allocate(
        Let{{static_cast<Call*>(value)->eval_in_let, NODE_LET_IN_PLACE, slot}, value, body});
  }
  Executor* eval = choose_by_kind(value, []<NodeKind kind> { return eval_let_expression<kind>; });
  return allocate(Let{{eval, NODE_GENERAL, slot}, value, body});
}

Executor* choose_lending_let(int slot) {
  // can_lend_frame lets no `let` or choice with more slots below it lend the frame.
  OM_ASSERT(slot <= largest_unrolled_count);
  return choose_by_count(slot, []<int fixed> { return eval_lending_let<fixed>; });
}

Node* create_lending_let(int slot, Node* value, Node* body) {
  return allocate(Let{{choose_lending_let(slot), NODE_GENERAL, slot}, value, body});
}

bool can_lend_frame(const Context& context) {
  return context.is_tail && !context.keeps_frame && context.free_above == 0 &&
         context.next_slot <= largest_unrolled_count;
}

bool may_end_in_call(OmObject* form) {
  check_stack_depth();
  if (!is_non_empty_om_list(form)) return false;
  OmObject* head = get_head_om_list(form);
  if (!is_om_symbol(head)) return true;
  // What is in the form's position, with the second part of the kernel's `do`. The cases of a cond
  // are not looked into.
  OmSize first_tail = is_kernel_sequence(head, form) ? 2 : find_first_tail_element(form);
  if (first_tail > 0) {
    OmSize size = get_om_list_size(form);
    for (OmSize index = first_tail; index < size; index++) {
      if (may_end_in_call(get_om_list_element(form, index))) return true;
    }
    return false;
  }
  if (head == get_lambda_symbol_object() || head == get_freeze_symbol_object()) return false;
  PrimitiveFunction* primitive = find_primitive_function(head);
  if (is_null(primitive) || is_thaw_symbol(head)) return true;
  // Native code gives its value back, unless it goes on with a continuation of the caller's.
  return primitive->prepare_continuation != nullptr ||
         (primitive->prepare_in_place == nullptr && primitive->direct_function == nullptr);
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
  set_call_symbol(call, symbol);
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
      context = bind_to_next_slot(get_head_om_list(bindings), context);
    }
    context.loop_size = context.next_slot;
    body = get_om_list_element(body, 2);
  } else {
    for (OmObject* parameter : elements_of(parameters)) {
      context = bind_to_next_slot(parameter, context);
    }
  }
  function->code.entry = enter_choices(function->code, analyse(body, context));
  return function->code;
}
