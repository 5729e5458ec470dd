// Shortcuts for Prolog's unifier (vesk.unify-values) and for vesk.goal-cells, which read terms
// through the binding vector of a proof.
#pragma once

#include "c/om.h"

// vesk.unify-values without the occurs check: the same bindings in the same order, and the same
// trail of them.
OmObject* om_unify_shortcut(OmObject* left, OmObject* right, OmObject* check, OmObject* bindings,
                            OmObject* trail);

// vesk.goal-cells: the cells that the hypotheses of a goal that holds no unbound variable take, or
// false.
OmObject* om_goal_cells_shortcut(OmObject* term, OmObject* type, OmObject* hyps, OmObject* bindings,
                                 OmObject* record);
