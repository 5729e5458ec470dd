// The kernel's `thaw`, run in place. A thaw of a frozen closure enters it without a call, and takes
// the frame over where the thaw is in tail position; a thaw of a freeze that a `let` names goes on
// with the frozen body in the same frame, and makes no closure at all. Each node tests that the
// slot of `thaw` is intact, and makes an ordinary call once it is not.
#pragma once

#include "c/analyser.h"

// Declares that the slot of `thaw` now holds the kernel's own function.
void adopt_kernel_thaw();

// Whether the symbol is the name of `thaw`.
bool is_thaw_symbol(OmObject* symbol);

// Gives the call an executor if it is a thaw that can run in place.
bool prepare_thaw(Call* call, const Context& context);
