// Shortcuts for the printed forms of lists and vectors (vesk.list->str, vesk.vector->str), made in
// one pass where nothing on the way is printed by a hook of a program's own.
#pragma once

#include "c/om.h"

// Notes the print hooks of the lambda table that the kernel's files have set up, so that a table
// that a program sets later is told apart from it.
void remember_kernel_print_hooks();

// vesk.list->str and vesk.vector->str, in one pass, for a value in which nothing lacks a printed
// form and nothing has a print hook but tuples, while the lambda table holds the kernel's own hook
// for them.
OmObject* om_list_text_shortcut(OmObject* list, OmObject* mode);
OmObject* om_vector_text_shortcut(OmObject* vector, OmObject* mode);
