#include "c/sequence.h"

#include "c/evaluator.h"
#include "c/operation.h"
#include "c/special_form.h"

namespace {

OmObject* om_do(OmObject*, OmObject* second) { return second; }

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

}  // namespace

void adopt_kernel_sequence() {
  watch_operation<om_do>(get_or_create_symbol_by_name_c("do"));
  inference_counter = get_or_create_symbol_by_name_c("vesk.incinfs");
}

bool is_kernel_sequence(OmObject* symbol, OmObject* form) {
  return symbol == name_of<om_do> && is_intact<om_do> && has_argument_count(form, 2);
}

// Recognises a shape of the kernel's code: see "Shapes that the evaluator recognises"
// (docs/shapes.md), under "A clause's inference".
Node* analyse_sequence(OmObject* symbol, OmObject* form, Context context) {
  if (!is_kernel_sequence(symbol, form)) return nullptr;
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
