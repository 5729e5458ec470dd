// Calls that the evaluator runs without calling: the commonest primitives, the kernel's `not`, and
// the small kernel functions that the native kernel lets run in place (KernelInPlace, in
// compiled_kernel.h). Each node tests that the function slot is intact, and makes an ordinary call
// once it is not. The kernel's `thaw` (thaw.h) and `do` (sequence.h) run in place as well, each by
// a device of its own.
#pragma once

#include "c/analyser.h"
#include "c/application.h"
#include "c/operation.h"

void initialize_in_place_primitives();

// Declares that the slot of `not` now holds the kernel's own function.
void adopt_kernel_not();

// Gives the call an executor if it can run in place.
bool prepare_in_place(Call* call, const Context& context);

// Lets the branch run its test in place, if the test is such a call.
void prepare_test_in_place(Branch* branch);

// Whether the call is of the operation's name, with its number of arguments, while the slot holds
// the operation.
template <auto original>
bool is_intact_call_of(Call* call) {
  return get_call_symbol(call) == name_of<original> && is_intact<original> &&
         call->count == Operation<original>::arity;
}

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
