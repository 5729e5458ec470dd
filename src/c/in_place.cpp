#include "c/in_place.h"

#include <algorithm>
#include <bit>

#include "c/application.h"
#include "c/auxiliary.h"
#include "c/closure.h"
#include "c/compiled_kernel.h"
#include "c/evaluator.h"
#include "c/extension.h"
#include "c/primitive.h"
#include "c/special_form.h"

namespace {

// --- Selectors: chains of hd and tl on a variable, which is what patterns compile to ---

OmObject* eval_selector(Node* node, Frame frame) { return follow_path(node, frame); }

// The number of steps that the call takes from its last argument; 0 when it is no selector.
OmInteger count_steps(Call* call) {
  OmObject* symbol = get_call_symbol(call);
  if (symbol == name_of<om_hd> || symbol == name_of<om_tl>) return call->count == 1 ? 1 : 0;
  if (symbol != name_of<om_nth_hd> && symbol != name_of<om_nth_tl>) return 0;
  OmObject* depth = get_om_list_element(call->form, 1);
  return call->count == 2 && is_small_integer(depth) ? get_small_integer(depth) : 0;
}

bool prepare_selector(Call* call) {
  OmInteger steps = count_steps(call);
  if (steps <= 0 || !are_selectors_intact) return false;
  Node* source = get_arguments(call)[call->count - 1];
  if (source->kind != NODE_VARIABLE && source->kind != NODE_SELECTOR) return false;
  std::uint32_t path =
      source->kind == NODE_VARIABLE ? empty_path : static_cast<Call*>(source)->path;
  if (steps > std::countl_zero(path)) return false;
  bool takes_tail =
      get_call_symbol(call) == name_of<om_tl> || get_call_symbol(call) == name_of<om_nth_tl>;
  for (; steps > 0; steps--) {
    // The closing 1 moves up, and stays behind as well if this step is a tl.
    std::uint32_t end = std::bit_floor(path);
    path += takes_tail ? 2 * end : end;
  }
  call->eval = eval_selector;
  call->kind = NODE_SELECTOR;
  call->slot = source->slot;
  call->path = path;
  return true;
}

// --- Operations, with an executor for each combination of the kinds of their operands ---

// Runs `operation` in place of a call of `original`, which is nearly always the same.
// The slot is tested before the operands, as the evaluator reads it. A primitive calls nothing by
// name, so nothing that its operands rebind can change what it does once it has been chosen; a
// kernel function run in place decides again after them (KernelInPlace, compiled_kernel.h).
template <auto original, auto operation, NodeKind... kinds>
struct InPlace {
  OM_INLINE static auto compute(Node* const* operands, Frame frame) {
    OmObject* values[] = {fetch<kinds>(*operands++, frame)...};
    return Operation<operation>::call_with(values);
  }

  static OmObject* eval(Node* node, Frame frame) {
    if (!is_intact<original>) [[unlikely]] {
      return eval_symbol_call(node, frame);
    }
    return to_om_object(compute(get_arguments(static_cast<Call*>(node)), frame));
  }

  static OmObject* eval_as_test(Node* node, Frame frame) {
    if (!is_intact<original>) [[unlikely]] {
      return eval_if_expression(node, frame);
    }
    auto* branch = static_cast<Branch*>(node);
    if (compute(branch->operands, frame)) return continue_with(branch->consequent, frame);
    return continue_with(branch->alternative, frame);
  }

  // Adds the kind of the next operand to `kinds` until they are complete.
  static void prepare(Call* call) {
    if constexpr (sizeof...(kinds) < Operation<operation>::arity) {
      choose_by_kind(get_arguments(call)[sizeof...(kinds)], []<NodeKind kind> {
        return InPlace<original, operation, kinds..., kind>::prepare;
      })(call);
    } else {
      call->eval = eval;
      if constexpr (Operation<operation>::is_predicate) {
        static_assert(Operation<operation>::arity <= std::size(Branch{}.operands));
        set_call_eval_as_test(call, eval_as_test);
        call->kind = NODE_IN_PLACE_UP_TO_TWO;
      }
    }
  }
};

template <auto original>
bool is_intact_call_of(Call* call) {
  return get_call_symbol(call) == name_of<original> && is_intact<original> &&
         call->count == Operation<original>::arity;
}

template <auto original, auto operation = original>
bool prepare_operation(Call* call) {
  if (!is_intact_call_of<original>(call)) return false;
  InPlace<original, operation>::prepare(call);
  return true;
}

template <auto... operations>
bool prepare_any_of(Call* call) {
  return (prepare_operation<operations>(call) || ...);
}

bool is_unique_constant(Node* node) {
  return node->kind == NODE_CONSTANT &&
         is_equal_only_to_itself(static_cast<Constant*>(node)->value);
}

bool prepare_identity_test(Call* call) {
  return call->count == 2 &&
         std::any_of(get_arguments(call), get_arguments(call) + 2, is_unique_constant) &&
         prepare_operation<is_om_object_equal, is_same_om_object>(call);
}

// --- What the kernel's do, not and thaw do ---

OmObject* om_do(OmObject*, OmObject* second) { return second; }
OM_INLINE bool om_not(OmObject* truth) { return !require_boolean(truth, "if test is not boolean"); }
OmObject* om_thaw(OmObject* frozen) { return apply_om_function_values(frozen, nullptr); }

template <bool is_tail>
OmObject* eval_thaw(Node* node, Frame frame) {
  if (!is_intact<om_thaw>) [[unlikely]] {
    return eval_symbol_call(node, frame);
  }
  OmObject* frozen = evaluate(get_arguments(static_cast<Call*>(node))[0], frame);
  if (!is_closure_taking(frozen, 0)) return om_thaw(frozen);
  return enter_closure(frozen, nullptr, is_tail, frame);
}

OmObject* eval_local_thaw(Node* node, Frame frame) {
  if (!is_intact<om_thaw>) [[unlikely]] {
    return eval_symbol_call(node, frame);
  }
  return continue_with(get_call_frozen_body(static_cast<Call*>(node)), frame);
}

// Recognises a shape of the kernel's code: see "Shapes that the evaluator recognises"
// (docs/shapes.md), under "Local functions of a head".
bool prepare_thaw(Call* call, const Context& context) {
  if (!is_intact_call_of<om_thaw>(call)) return false;
  Node* body = context.keeps_frame ? nullptr : find_frozen_body(get_arguments(call)[0], context);
  call->eval = call->is_tail ? eval_thaw<true> : eval_thaw<false>;
  if (is_not_null(body)) {
    set_call_frozen_body(call, body);
    call->eval = eval_local_thaw;
  }
  return true;
}

OmObject* inference_counter;

// A call of a function by name, which no variable or special form stands in the way of.
bool is_plain_call(OmObject* form, const Scope* scope) {
  if (!is_non_empty_om_list(form)) return false;
  OmObject* head = get_head_om_list(form);
  return is_om_symbol(head) && is_null(find_variable(head, scope)) &&
         is_null(lookup_environment(head, scope->environment)) &&
         find_special_form(head) == nullptr && head != name_of<om_do>;
}

struct Sequence : Node {
  Node* first;
  Node* second;
  OmObject* form;
  const Scope* scope;
};

OmObject* eval_sequence(Node* node, Frame frame) {
  auto* sequence = static_cast<Sequence*>(node);
  if (!is_intact<om_do>) [[unlikely]] {
    // The second node may be in tail position, which no argument is, so start from the form again.
    return eval_with_head(name_of<om_do>, sequence->form,
                          capture_environment(sequence->scope, frame));
  }
  evaluate(sequence->first, frame);
  return continue_with(sequence->second, frame);
}

// --- The wrappers that give tickets back ---

// A head that builds a term of new variables makes each with vesk.newpv and wraps all that follows
// in vesk.gc, which gives the ticket back if that fails: (vesk.gc B (let X1 (vesk.newpv B) (vesk.gc
// B ... (let Xn (vesk.newpv B) (vesk.gc B Rest))))). While nothing has been rebound, one node makes
// the variables, runs Rest and then makes the n + 1 calls of vesk.gc, all in one small frame.
OmObject* ticket_wrapper;
OmObject* ticket_maker;
// Their own functions, which nothing but a rebinding takes from the slots. Both are trusted kernel
// functions, so is_kernel_intact holds only while the slots still hold them.
OmObject* (*give_ticket_back)(OmObject* bindings, OmObject* result);
OmObject* (*make_variable)(OmObject* bindings);

constexpr int longest_ticket_chain = 4;

template <typename Function>
Function* find_direct_function(OmObject* symbol) {
  PrimitiveFunction* primitive = find_primitive_function(symbol);
  return is_null(primitive) ? nullptr : reinterpret_cast<Function*>(primitive->direct_function);
}

struct TicketChain : Node {
  Call* call;  // The outer wrapper as analysed, which runs once anything has been rebound.
  int variable_slots[longest_ticket_chain];
  Node* rest;
};

// Only the bindings are held while the rest, which may be the rest of a proof, runs.
template <int count>
[[gnu::noinline]] OmObject* run_and_give_back(Node* rest, Frame frame, OmObject* bindings) {
  OmObject* result = evaluate(rest, frame);
  for (int index = 0; index <= count; index++) result = give_ticket_back(bindings, result);
  return result;
}

template <int count>
OmObject* eval_ticket_chain(Node* node, Frame frame) {
  auto* chain = static_cast<TicketChain*>(node);
  if (!is_kernel_intact) [[unlikely]] {
    return continue_with(chain->call, frame);
  }
  OM_ASSERT(find_direct_function<OmObject*(OmObject*, OmObject*)>(ticket_wrapper) ==
                give_ticket_back &&
            find_direct_function<OmObject*(OmObject*)>(ticket_maker) == make_variable);
  OmObject* bindings = frame[chain->slot];
  for (int index = 0; index < count; index++) {
    frame[chain->variable_slots[index]] = make_variable(bindings);
  }
  return run_and_give_back<count>(chain->rest, frame, bindings);
}

// For a call of the symbol in place with `arity` arguments, the first of them a variable: the slot
// of that variable. Otherwise -1.
int find_bindings_slot(Node* node, OmObject* symbol, int arity) {
  if (node->kind != NODE_IN_PLACE_UP_TO_TWO) return -1;
  auto* call = static_cast<Call*>(node);
  if (get_call_symbol(call) != symbol || call->count != arity) return -1;
  Node* bindings = get_arguments(call)[0];
  return bindings->kind == NODE_VARIABLE ? bindings->slot : -1;
}

// The `let` of the next new variable inside a wrapper, or null. Its value runs in place, and so
// does the wrapper inside it. A guard around the `let`, as deep nests have, ends the chain.
Let* find_ticket_let(Call* wrapper) {
  Node* inner = get_arguments(wrapper)[1];
  int slot = get_arguments(wrapper)[0]->slot;
  if (inner->kind != NODE_LET_IN_PLACE) return nullptr;
  auto* let = static_cast<Let*>(inner);
  if (find_bindings_slot(let->value, ticket_maker, 1) != slot || let->slot == slot ||
      find_bindings_slot(let->body, ticket_wrapper, 2) != slot) {
    return nullptr;
  }
  return let;
}

}  // namespace

// Recognises a shape of the kernel's code: see "Shapes that the evaluator recognises"
// (docs/shapes.md), under "A clause's new variables".
Node* chain_ticket_wrappers(Call* call) {
  int slot = find_bindings_slot(call, ticket_wrapper, 2);
  if (give_ticket_back == nullptr || make_variable == nullptr || !is_kernel_intact || slot < 0) {
    return call;
  }
  TicketChain chain{{nullptr, NODE_GENERAL, slot}, call, {}, nullptr};
  int count = 0;
  for (Call* wrapper = call; count < longest_ticket_chain; count++) {
    Let* let = find_ticket_let(wrapper);
    if (is_null(let)) break;
    chain.variable_slots[count] = let->slot;
    wrapper = static_cast<Call*>(let->body);
    chain.rest = get_arguments(wrapper)[1];
  }
  if (count == 0) return call;
  constexpr Executor* executors[] = {nullptr, eval_ticket_chain<1>, eval_ticket_chain<2>,
                                     eval_ticket_chain<3>, eval_ticket_chain<4>};
  static_assert(std::size(executors) == longest_ticket_chain + 1);
  chain.eval = executors[count];
  return allocate(chain);
}

void initialize_in_place_primitives() {
  for (OmObject* selector :
       {name_of<om_hd>, name_of<om_tl>, name_of<om_nth_hd>, name_of<om_nth_tl>}) {
    watch_function_slot(selector, &are_selectors_intact);
  }
}

void adopt_kernel_control_functions() {
  watch_operation<om_do>(get_or_create_symbol_by_name_c("do"));
  inference_counter = get_or_create_symbol_by_name_c("vesk.incinfs");
  ticket_wrapper = get_or_create_symbol_by_name_c("vesk.gc");
  ticket_maker = get_or_create_symbol_by_name_c("vesk.newpv");
  give_ticket_back = find_direct_function<OmObject*(OmObject*, OmObject*)>(ticket_wrapper);
  make_variable = find_direct_function<OmObject*(OmObject*)>(ticket_maker);
  watch_operation<om_not>(get_not_symbol_object());
  watch_operation<om_thaw>(get_or_create_symbol_by_name_c("thaw"));
}

// A kernel function that the slot still holds, and that can run in place.
bool prepare_kernel_in_place(Call* call) {
  PrimitiveFunction* primitive = find_primitive_function(get_call_symbol(call));
  if (is_null(primitive) || primitive->prepare_in_place == nullptr ||
      primitive->parameter_size != call->count) {
    return false;
  }
  primitive->prepare_in_place(call);
  return true;
}

bool may_end_in_call(OmObject* form) {
  check_stack_depth();
  if (!is_non_empty_om_list(form)) return false;
  OmObject* head = get_head_om_list(form);
  if (!is_om_symbol(head)) return true;
  // What is in the form's position, with the second part of a `do`, which analyse_sequence puts
  // there. The cases of a cond are not looked into.
  OmSize first_tail =
      head == name_of<om_do> && has_argument_count(form, 2) ? 2 : find_first_tail_element(form);
  if (first_tail > 0) {
    OmSize size = get_om_list_size(form);
    for (OmSize index = first_tail; index < size; index++) {
      if (may_end_in_call(get_om_list_element(form, index))) return true;
    }
    return false;
  }
  if (head == get_lambda_symbol_object() || head == get_freeze_symbol_object()) return false;
  PrimitiveFunction* primitive = find_primitive_function(head);
  if (is_null(primitive) || head == name_of<om_thaw>) return true;
  // Native code gives its value back, unless it goes on with a continuation of the caller's.
  return primitive->prepare_continuation != nullptr ||
         (primitive->prepare_in_place == nullptr && primitive->direct_function == nullptr);
}

bool prepare_in_place(Call* call, const Context& context) {
  return prepare_selector(call) || prepare_identity_test(call) || prepare_thaw(call, context) ||
         prepare_any_of<om_hd, om_tl, create_om_list, is_non_empty_om_list, is_om_object_equal,
                        add_om_number, subtract_om_number, multiply_om_number, is_om_number_less,
                        is_om_number_greater, is_om_number_less_or_equal,
                        is_om_number_greater_or_equal, is_om_number, is_om_string, is_om_vector,
                        om_get_address, get_variable_value, om_not>(call) ||
         prepare_kernel_in_place(call);
}

void prepare_test_in_place(Branch* branch) {
  if (branch->test->kind != NODE_IN_PLACE_UP_TO_TWO) return;
  auto* test = static_cast<Call*>(branch->test);
  // Only an operation of no more operands is given that kind (InPlace and KernelInPlace).
  OM_ASSERT(test->count <= static_cast<int>(std::size(branch->operands)));
  branch->eval = get_call_eval_as_test(test);
  std::copy_n(get_arguments(test), test->count, branch->operands);
}

// Recognises a shape of the kernel's code: see "Shapes that the evaluator recognises"
// (docs/shapes.md), under "A clause's inference".
Node* analyse_sequence(OmObject* symbol, OmObject* form, Context context) {
  if (symbol != name_of<om_do> || !is_intact<om_do> || !has_argument_count(form, 2)) return nullptr;
  OmObject* first = get_om_list_element(form, 1);
  OmObject* second = get_om_list_element(form, 2);
  // A Prolog clause counts an inference and then calls its goals. That call takes a frame, so that
  // a proof without end overflows the stack instead of hanging or filling the heap. A goal that is
  // a plain call takes one of its own, and the frame of the clause may go before it.
  Context goal = context;
  if (get_head_om_list(first) == inference_counter) {
    if (is_plain_call(second, context.scope)) {
      goal.keeps_frame = true;
    } else {
      goal = as_operand(context);
    }
  }
  return allocate(Sequence{{eval_sequence},
                           analyse(first, as_operand(context)),
                           analyse(second, goal),
                           form,
                           context.scope});
}
