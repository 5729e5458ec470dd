#include "c/ticket_chain.h"

#include <iterator>

#include "c/compiled_kernel.h"
#include "c/primitive.h"

namespace {

// The names of vesk.gc and vesk.newpv.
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

void adopt_ticket_functions() {
  ticket_wrapper = get_or_create_symbol_by_name_c("vesk.gc");
  ticket_maker = get_or_create_symbol_by_name_c("vesk.newpv");
  give_ticket_back = find_direct_function<OmObject*(OmObject*, OmObject*)>(ticket_wrapper);
  make_variable = find_direct_function<OmObject*(OmObject*)>(ticket_maker);
}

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
