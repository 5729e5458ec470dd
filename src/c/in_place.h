// Calls that the evaluator runs without calling: the commonest primitives, and the kernel's `do`,
// `not` and `thaw`. Each node tests that the function slot is intact, and makes an ordinary call
// once it is not.
#pragma once

#include "c/analyser.h"
#include "c/application.h"

void initialize_in_place_primitives();

// Declares that the slots of `do`, `not` and `thaw` now hold the kernel's own functions.
void adopt_kernel_control_functions();

// Gives the call an executor if it can run in place.
bool prepare_in_place(Call* call, const Context& context);

// For a call of vesk.gc that prepare_in_place has prepared: a node that runs it together with the
// calls of vesk.newpv and vesk.gc that it wraps, or the call itself.
Node* chain_ticket_wrappers(Call* call);

// Whether the form, in tail position, may end in a call that takes the frame over. Nothing depends
// on the answer but speed, so it is a guess from the form alone, which a variable or a rebinding
// may make wrong.
bool may_end_in_call(OmObject* form);

// Lets the branch run its test in place, if the test is such a call.
void prepare_test_in_place(Branch* branch);

// For (do A B), a node that leaves B in the position of the whole; otherwise null.
Node* analyse_sequence(OmObject* symbol, OmObject* form, Context context);

// --- Operands that a node can read without a call ---

inline bool are_selectors_intact;

inline constexpr std::uint32_t empty_path = 1;

OM_INLINE OmObject* follow_path(Node* node, Frame frame) {
  if (!are_selectors_intact) [[unlikely]] {
    return eval_symbol_call(node, frame);
  }
  OmObject* object = frame[node->slot];
  std::uint32_t path = static_cast<Call*>(node)->path;
  do {
    if (!is_non_empty_om_list(object)) [[unlikely]] {
      return eval_symbol_call(node, frame);
    }
    object = reinterpret_cast<OmObject**>(get_pair(object))[path & 1];
  } while ((path >>= 1) != empty_path);
  return object;
}

template <NodeKind kind>
OM_INLINE OmObject* fetch(Node* node, Frame frame) {
  if constexpr (kind == NODE_VARIABLE) return frame[node->slot];
  if constexpr (kind == NODE_CONSTANT) return static_cast<Constant*>(node)->value;
  if constexpr (kind == NODE_SELECTOR) return follow_path(node, frame);
  return node->eval(node, frame);
}

// Gives choose<kind>() for the way in which `fetch` can read the node.
template <typename Choose>
auto choose_by_kind(const Node* node, Choose choose) {
  if (node->kind == NODE_VARIABLE) return choose.template operator()<NODE_VARIABLE>();
  if (node->kind == NODE_CONSTANT) return choose.template operator()<NODE_CONSTANT>();
  if (node->kind == NODE_SELECTOR) return choose.template operator()<NODE_SELECTOR>();
  return choose.template operator()<NODE_GENERAL>();
}
