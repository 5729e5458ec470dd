// A `let` that gives its value unless that is false, and only then tries something else:
//
//     (let Result Value (if (= Result false) Otherwise Result))
//
// is how a Prolog procedure tries its clauses in turn. Were the frame kept for Otherwise while
// Value runs, Value, which may be the rest of a long proof, would hold it until the proof ends, and
// each step of a deterministic proof would keep its procedure's frame as well as the frame that its
// inference takes (sequence.h). So the slots that Otherwise reads wait on a stack of their own
// (waiting.h), a few words against a frame, and Value runs in the position of the whole form, where
// its calls take the frame over. When the run of code in the frame ends,
// the alternative has its turn: a value other than false passes it by, and false runs the form's
// body, in a frame of its own, with the bindings and the functions that are there by then, as the
// form itself would have done.
//
// Only runs that may leave alternatives are counted: code that makes choices is entered through a
// node that counts the run, unless the run in the frame is counted already.
#pragma once

#include "c/analyser.h"

// The Otherwise of (if (= Name false) Otherwise Name), where `if` and `=` are the special form
// and the function of those names in the scope; null for any other form.
OmObject* find_otherwise(OmObject* name, OmObject* body, const Scope* scope);

// For (let Name Value Body): a node that runs the form as a choice, or null where it is not one or
// the frame cannot be taken over.
Node* analyse_choice(OmObject* name, OmObject* value, OmObject* body, const Context& context);

// The entry of the code: one that counts its run where the run in the frame is not counted yet,
// if the code makes choices.
Node* enter_choices(const Code& code, Node* entry);

void initialize_choice();
