// `lambda` and `freeze`, and two ways of not making the closures that they stand for.
//
// Every function value takes one argument, so a function of two is a lambda inside a lambda, and
// its call is ((F A) B). When such a call meets such a chain, it enters the innermost body at once.
//
// A lambda or a freeze that `let` names is a local function. A call of it in the position of the
// `let` itself just goes on with its body, in the same frame; the closure is made only when the
// name is first needed as a value. Compiled Prolog clauses and backtracking rules are full of
// these.
#pragma once

#include "c/analyser.h"

Node* analyse_lambda(OmObject* form, Context context);
Node* analyse_freeze(OmObject* form, Context context);

// For a call whose head is not a known symbol and has been analysed: a node that runs it.
Node* complete_value_call(Call* call, Context context);

// For (let Name Value Body), when Value is a lambda or a freeze; otherwise null.
Node* analyse_local_function(OmObject* name, OmObject* value, OmObject* body, Context context);

// The body of a local freeze, if thawing the variable here can go on with it; otherwise null.
Node* find_frozen_body(Node* variable, const Context& context);
