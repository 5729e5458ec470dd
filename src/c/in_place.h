// Calls that the evaluator runs without calling: the commonest primitives, and the kernel's `do`,
// `not` and `thaw`. Each node tests that the function slot is intact, and makes an ordinary call
// once it is not.
#pragma once

#include "c/analyser.h"

void initialize_in_place_primitives();

// Declares that the slots of `do`, `not` and `thaw` now hold the kernel's own functions.
void adopt_kernel_control_functions();

// Gives the call an executor if it can run in place.
bool prepare_in_place(Call* call);

// Lets the branch run its test in place, if the test is such a call.
void prepare_test_in_place(Branch* branch);

// For (do A B), a node that leaves B in the position of the whole; otherwise null.
Node* analyse_sequence(OmObject* symbol, OmObject* form, Context context);
