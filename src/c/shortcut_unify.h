// Shortcuts for Prolog's unifier (vesk.unify-values and vesk.proceed) and for vesk.read-goal,
// which read terms through the binding vector of a proof.
#pragma once

#include "c/om.h"

// vesk.unify-values without the occurs check: the same bindings in the same order, and the same
// trail of them.
OmObject* om_unify_shortcut(OmObject* left, OmObject* right, OmObject* check, OmObject* bindings,
                            OmObject* trail);

// vesk.proceed: runs the rest of the proof after a unification, and undoes its trail when that
// fails. It thaws the rest once, with the kernel's thaw, and keeps it nowhere: it keeps to the rule
// beside ContinuationLambda (c/closure.h).
OmObject* om_proceed_shortcut(OmObject* trail, OmObject* bindings, OmObject* next);

// vesk.read-goal: puts the unbound variables of a goal into its record, and says whether its term
// and its type take fewer than the allowance of cells.
OmObject* om_read_goal_shortcut(OmObject* term, OmObject* type, OmObject* hyps, OmObject* bindings,
                                OmObject* record);
