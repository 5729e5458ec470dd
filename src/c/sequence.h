// The kernel's `do`, run in place, and the inference of a Prolog clause that it makes.
//
// `do` is a function, not a special form, so (do A B) is a call: A and B are its arguments, and
// neither is in tail position. While its slot holds the kernel's function, a node runs A and then
// goes on with B, which then stands in the position of the whole form. This is the one exception
// to the rule of tail positions (special_form.h), and it holds only while the slot is intact: a
// rewritten definition that counted on it would be wrong once `do` is rebound.
#pragma once

#include "c/analyser.h"

// Declares that the slot of `do` now holds the kernel's own function, and learns the name of
// vesk.incinfs.
void adopt_kernel_sequence();

// Whether the form, with that symbol as the value of its head, is a (do A B) whose B stands in the
// position of the whole form.
bool is_kernel_sequence(OmObject* symbol, OmObject* form);

// For such a form, a node that leaves B in the position of the whole; otherwise null.
Node* analyse_sequence(OmObject* symbol, OmObject* form, Context context);
