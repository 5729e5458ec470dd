// Native answers for a few kernel functions whose own steps take time in proportion to the square
// of a text, or many calls for one small answer. Only the trusting version of the function runs
// one, so a shortcut is entered only while no primitive or kernel function has been rebound. Each
// gives what the function would give, or null for an argument that it leaves to the function's own
// steps.
//
// Those of map, vesk.list->str, vesk.vector->str and vesk.proceed run code of the program's own on
// the way: the function given to map, a print hook, the rest of a proof. That code may rebind any
// function, so once it has returned, each goes on in its own way only while nothing has been
// rebound, and otherwise makes each call that the steps make from there on by name
// (c/shortcut_by_name.h). The printers also join by name what a hook gave that is no text.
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
