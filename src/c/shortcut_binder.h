// Shortcuts for the compiler's walks of a definition's code: the renaming of binders
// (vesk.alpha-convert), substitution (vesk.beta, vesk.triple-stack), vesk.unprotect, and the free
// variables of a term (vesk.find-free-vars).
#pragma once

#include "c/om.h"

// vesk.alpha-convert, where every binder binds a symbol other than lambda and let and every list
// ends in the empty list: the names that enclosing binders give are found through a table, where
// the steps make a substitution for each binder, and the parts that keep their names are shared.
OmObject* om_alpha_convert_shortcut(OmObject* term);

// vesk.triple-stack, for patterns that are variables and constants and places that are names: each
// variable is replaced by its place in one walk of the action, where the steps walk it once for
// each. Matching then ends with the steps.
OmObject* om_triple_stack_shortcut(OmObject* tests, OmObject* patterns, OmObject* places,
                                   OmObject* action);

// vesk.beta and vesk.unprotect, which share the parts of a term that they do not change, where the
// steps copy every list.
OmObject* om_beta_shortcut(OmObject* old, OmObject* replacement, OmObject* term);
OmObject* om_unprotect_shortcut(OmObject* term);

// vesk.find-free-vars, where each atom of the term is one that variable? is known to turn down or
// a symbol: the bound names are counted in a table, where the steps search a list of them.
OmObject* om_free_variables_shortcut(OmObject* bound, OmObject* term);
