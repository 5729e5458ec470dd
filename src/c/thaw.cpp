/*
 * Runs calls of `thaw` in place. prepare_thaw picks the executor for a call, and the executor
 * tests the slot again on each run, since `thaw` can be rebound after preparation.
 */
#include "c/thaw.h"

#include "c/application.h"
#include "c/closure.h"
#include "c/evaluator.h"
#include "c/in_place.h"

namespace {

OmObject* om_thaw(OmObject* frozen) { return apply_om_function_values(frozen, nullptr); }

template <bool is_tail>
OmObject* eval_thaw(Node* node, Frame frame) {
  if (!is_intact<om_thaw>) [[unlikely]] {
    return eval_symbol_call(node, frame);
  }
  OmObject* frozen = evaluate(get_arguments(static_cast<Call*>(node))[0], frame);
  // Anything but a closure that takes 0 arguments goes through the general application.
  if (!is_closure_taking(frozen, 0)) return om_thaw(frozen);
  return enter_closure(frozen, nullptr, is_tail, frame);
}

// The argument is never evaluated here, as the body was already found at preparation.
OmObject* eval_local_thaw(Node* node, Frame frame) {
  if (!is_intact<om_thaw>) [[unlikely]] {
    return eval_symbol_call(node, frame);
  }
  return continue_with(get_call_frozen_body(static_cast<Call*>(node)), frame);
}

}  // namespace

void adopt_kernel_thaw() { watch_operation<om_thaw>(get_or_create_symbol_by_name_c("thaw")); }

bool is_thaw_symbol(OmObject* symbol) { return symbol == name_of<om_thaw>; }

// Recognises a shape of the kernel's code: see "Shapes that the evaluator recognises"
// (docs/shapes.md), under "Local functions of a head".
bool prepare_thaw(Call* call, const Context& context) {
  if (!is_intact_call_of<om_thaw>(call)) return false;
  // Where the context keeps its frame, the search is skipped and eval_thaw remains the executor.
  Node* body = context.keeps_frame ? nullptr : find_frozen_body(get_arguments(call)[0], context);
  call->eval = call->is_tail ? eval_thaw<true> : eval_thaw<false>;
  if (is_not_null(body)) {
    set_call_frozen_body(call, body);
    call->eval = eval_local_thaw;
  }
  return true;
}
