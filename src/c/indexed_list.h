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

// For a symbol whose value cell is empty: puts its withheld list there and gives it, or gives null.
OmObject* release_withheld_list(OmObject* variable);
