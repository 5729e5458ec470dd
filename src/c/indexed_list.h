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
// longer, so that the next extension works on a copy. While the kernel drops what it is running
// and no kernel function has been rebound, it stays withheld, since nobody can get it.
OmObject* hand_out_indexed_list(OmObject* variable);

// Where the kernel drops what one of its calls gives, as the reader drops the tables that recording
// arities makes, the native kernel runs the call between these two. The first gives what the
// second restores, however the call ends. Only kernel code runs inside, with one exception: fn can
// reach a print hook, and so ends this for the rest of the call.
bool begin_dropped_results();
void restore_dropped_results(bool outer);
void end_dropped_results();

// For a symbol whose value cell is empty: puts its withheld list there and gives it, or gives null.
OmObject* release_withheld_list(OmObject* variable);
