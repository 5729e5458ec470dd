// Call merging, the second rewriting that defun applies, and the primitives of the `c.` namespace.
//
//   (cons A (cons B C))  becomes  (c.mcons A B C)
//   (tl (tl (tl X)))     becomes  (c.nth-tl 3 X), and likewise for hd
#pragma once

#include "c/om.h"
#include "c/stream.h"

// Gives the merged body, which shares what is unchanged with the original and leaves it as it is.
OmObject* optimize_multiple_function_calls(OmObject* body_object);

OmObject* om_nth_hd(OmObject* depth, OmObject* list);
OmObject* om_nth_tl(OmObject* depth, OmObject* list);

#define OM_EXTENSION_PRIMITIVES(X)   \
  X(c_nth_hd, "c.nth-hd", om_nth_hd) \
  X(c_nth_tl, "c.nth-tl", om_nth_tl) \
  X(c_flush, "c.flush", flush_om_stream)

void register_extension_primitive_om_functions();
