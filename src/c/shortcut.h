// Native answers for a few kernel functions whose own steps take time in proportion to the square
// of a text, or many calls for one small answer. Only the trusting version of the function runs
// one, and so only while every function that it calls still holds its kernel version. Each gives
// what the function would give, or null for an argument that it leaves to the function's own steps.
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
