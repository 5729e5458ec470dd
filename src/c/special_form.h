// The fifteen special forms: how each is analysed, and the nodes that run it.
#pragma once

#include "c/analyser.h"

inline constexpr const char* definition_count_message =
    "Wrong number of arguments for function definition";

using FormAnalyser = Node*(OmObject* form, Context context);

// Null when the symbol names no special form.
FormAnalyser* find_special_form(OmObject* symbol);

// Runs a Branch by evaluating its test like any other node.
OmObject* eval_if_expression(Node* node, Frame frame);

inline bool has_argument_count(OmObject* form, OmSize count) {
  return get_om_list_size(form) == count + 1;
}

// --- Tail positions ---
//
// Where a special form stands in tail position, so do both branches of (if T A B), the body of
// (let X V B) and the result R of each case (T R) of a cond, and no other part of it. The analysers
// hand the position down so, and code that looks ahead for tail calls finds those parts here. The
// one exception is the kernel's `do`, which is no special form (is_kernel_sequence, sequence.h).
// The native kernel compiles `do` as a form, and says why its rule differs (is_tail_part, in
// generator/kernel.h).

// For an if or a let of the right length, the first of its elements, the head being element 0, that
// are in its position: those from there to the last are. 0 for any other form, and for a cond,
// whose cases each hand the position to their result.
inline OmSize find_first_tail_element(OmObject* form) {
  OmObject* head = get_head_om_list(form);
  if (head == get_if_symbol_object() && has_argument_count(form, 3)) return 2;
  if (head == get_let_symbol_object() && has_argument_count(form, 3)) return 3;
  return 0;
}

// The element of a case (T R) of a cond that is in the position of the cond.
inline constexpr OmSize case_result = 1;
