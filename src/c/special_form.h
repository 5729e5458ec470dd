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
