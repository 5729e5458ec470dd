// Applying a head to arguments. The general rules, currying among them, are written once, for any
// head value; the executors of call nodes are short cuts for the usual cases and fall back on them.
#pragma once

#include "c/node.h"

// Arguments that have not been evaluated yet, and where they stand.
struct Application {
  OmObject* form;  // The whole list, for messages and for special forms.
  const Scope* scope;
  Node* const* arguments;
  int count;
  bool is_tail;
};

// Applies the value of a head: a closure, or a symbol that names a function or a special form.
OmObject* apply_value(OmObject* head, Application application, Frame frame);

// The same for the arguments of a call.
OmObject* apply_to_arguments(OmObject* head, Call* call, Frame frame);

// Runs a call whose head is a symbol by the general rules.
OmObject* eval_symbol_call(Node* node, Frame frame);

// These choose the executor of a call.
void prepare_symbol_call(Call* call);
void prepare_value_call(Call* call);
