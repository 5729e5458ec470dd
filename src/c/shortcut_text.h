// Shortcuts for the bytes of strings, the directives of formats, the names in packages, and the
// reader's items.
#pragma once

#include "c/om.h"

// vesk.explode-h: the unit strings of a string.
OmObject* om_explode_shortcut(OmObject* string);

// vesk.string->bytes and vesk.str->bytes: the codes of the bytes of a string. The two differ only
// in what else they ask and raise, which the shortcut leaves to their steps.
OmObject* om_string_bytes_shortcut(OmObject* string);

// vesk.string->byte: the code of the byte at a position of a string, or vesk.eos.
OmObject* om_string_byte_shortcut(OmObject* string, OmObject* index);

// vesk.insert-h: the bytes in front of the first directive move to the accumulator at once.
OmObject* om_insert_shortcut(OmObject* argument, OmObject* format, OmObject* done);

// vesk.proc-nl: every ~% becomes a line feed, in one pass.
OmObject* om_line_break_shortcut(OmObject* format);

// vesk.internal-to-vesk? and vesk.internal-to-P?: whether a name begins with a package and a dot.
OmObject* om_internal_to_vesk_shortcut(OmObject* name);
OmObject* om_internal_to_package_shortcut(OmObject* package, OmObject* name);

// concat, of a symbol and a symbol or an integer: the name in one step, where str would first make
// a string of each part.
OmObject* om_concat_shortcut(OmObject* front, OmObject* back);

// vesk.<s-exprs>: the same items by vesk.read-items, which reads nesting and length by a loop.
OmObject* om_items_shortcut(OmObject* input);
