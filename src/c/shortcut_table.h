// Shortcuts for the property vector (vesk.hashkey, vesk.mod, get, arity), the lambda table
// (vesk.update-lambdatable, fn), and lists (map, adjoin).
#pragma once

#include "c/om.h"

enum Lookup { LOOKUP_FOUND, LOOKUP_MISSING, LOOKUP_UNKNOWN };

// What get finds in a property vector, as far as it can be told without printing or raising.
Lookup look_up_property(OmObject* object, OmObject* pointer, OmObject* vector, OmObject** value);

// vesk.hashkey, for a value that is printed without the printer's rules for lists and vectors.
OmObject* om_hashkey_shortcut(OmObject* object);

// vesk.mod, for two integers whose doublings stay far inside the range.
OmObject* om_mod_shortcut(OmObject* number, OmObject* divisor);

// get, for a key that vesk.hashkey takes the short way, when the property is there.
OmObject* om_get_shortcut(OmObject* object, OmObject* pointer, OmObject* vector);

// arity, which also knows when get would raise and so give -1.
OmObject* om_arity_shortcut(OmObject* name);

// map: the results in their order in one pass, for as long as the function applied leaves every
// kernel function in place; then its result is put on what has been made by cons, and vesk.map-h
// takes over, both by name.
OmObject* om_map_shortcut(OmObject* function, OmObject* list);

// adjoin of a symbol: the symbols of the list that it made last are known, so that a list that
// grows a name at a time is not searched again at every name.
OmObject* om_adjoin_shortcut(OmObject* object, OmObject* set);

// vesk.update-lambdatable: the entry goes into the table through its index, for a symbol.
OmObject* om_lambda_table_shortcut(OmObject* name, OmObject* arity);

// fn: the closure of the name's entry, found through the index of the table.
OmObject* om_fn_shortcut(OmObject* name);
