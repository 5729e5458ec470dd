// Native answers for a few kernel functions whose own steps take time in proportion to the square
// of a text, or many calls for one small answer. Only the trusting version of the function runs
// one, and so only while every function that it calls still holds its kernel version. Each gives
// what the function would give, or null for an argument that it leaves to the function's own steps.
//
// A few run code of the program's own on the way: the function given to map, a print hook, the
// rest of a proof. Once that code has returned, anything may have been rebound, so whatever the
// steps do after it, the shortcut does by name as they would: each call that they make from there
// on is made through its slot, in their order and with their arguments, their selectors of lists
// among them, and nothing that they do by a call is done here in place. Each shortcut that calls
// back cites this rule where it goes on.
//
// They are kept by subject, a file for each: the tests of kinds, the property vector and the lambda
// table, texts, printed forms, Prolog's unifier, and the compiler's walks of binders.
#pragma once

#include "c/shortcut_binder.h"
#include "c/shortcut_kind.h"
#include "c/shortcut_print.h"
#include "c/shortcut_table.h"
#include "c/shortcut_text.h"
#include "c/shortcut_unify.h"
