// A `let` that gives its value unless that is false, and only then tries something else:
//
//     (let Result Value (if (= Result false) Otherwise Result))
//
// is how a Prolog procedure tries its clauses in turn. While Value runs, the frame is kept for
// Otherwise, and Value, which may be the rest of a long proof, holds that frame until the proof
// ends. Often a few tests made beforehand show that Otherwise could only give false, doing nothing
// else: the later clauses want another term in an argument than the one that it holds. Value then
// gives the result alone, in the position of the whole form, and its calls take the frame over.
//
// The tests read the arguments through their bindings, before Value runs rather than after. That
// is the same: a computation that gives false has undone every binding that it made.
#pragma once

#include "c/analyser.h"

struct Probe;

// For (let Name Value Body): tests that, made before Value runs, show that Body would give false
// if Value did, or null.
const Probe* find_dismissal(OmObject* name, OmObject* body, const Context& context);

// The node that makes those tests, and then runs either Value alone or `plain`, the `let` as
// analysed without regard to them.
Node* create_choice(const Probe* probe, OmObject* value, Node* plain, Context context);

void initialize_choice();
