// A global variable that holds a long association list, such as the kernel's table of signatures,
// can be searched and extended here in constant time, and is still an ordinary list to every
// program.
//
// Lists never change once a program has seen them. So a list that is being extended in place is
// withheld: the variable's value cell is empty until someone reads it, and the next extension after
// that works on a copy.
#pragma once

#include "c/om.h"

// Both give false, and do nothing, unless the key is a symbol and the variable holds a proper list.

// What (assoc Key (value Variable)) gives.
OmObject* om_indexed_assoc(OmObject* key, OmObject* variable);

// Replaces the first entry for the key by [Key | Value], or else adds that at the end. Gives true.
bool om_indexed_store(OmObject* key, OmObject* value, OmObject* variable);

// Whether om_indexed_store would take the key and the variable.
bool can_index(OmObject* key, OmObject* variable);

// The list that the variable holds, for a caller that gives it to a program: it is withheld no
// longer, so that the next extension works on a copy. Within om_record_arities, while no kernel
// function has been rebound, it stays withheld, since what that gives is dropped.
OmObject* hand_out_indexed_list(OmObject* variable);

// Applies vesk.find-arities, by name, to the forms, and gives vesk.skip. Every lambda table that it
// makes on the way is dropped with its result, so while the kernel is intact the table grows in
// place at each definition instead of being copied. A print hook is the only way that other code
// could run within it, and fn ends this for the rest of the call.
OmObject* om_record_arities(OmObject* forms);
void end_dropped_results();

// For a symbol whose value cell is empty: puts its withheld list there and gives it, or gives null.
OmObject* release_withheld_list(OmObject* variable);
