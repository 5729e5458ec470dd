// Shortcuts for the printed forms of lists and vectors (vesk.list->str, vesk.vector->str), made in
// one pass. What they do not print themselves, such as a Prolog variable or a vector with a hook of
// a program's own, they hand to the kernel's steps one value at a time, in the order in which the
// steps print, and go on with the rest.
#pragma once

#include "c/om.h"

// Notes the print hooks of the lambda table that the kernel's files have set up, so that a table
// that a program sets later is told apart from it.
void remember_kernel_print_hooks();

// vesk.list->str and vesk.vector->str, for a list, or a vector that no hook prints but the kernel's
// own for tuples; null for anything else, and for a budget that is no number.
OmObject* om_list_text_shortcut(OmObject* list, OmObject* mode);
OmObject* om_vector_text_shortcut(OmObject* vector, OmObject* mode);
