// The first rewriting that defun applies. A function whose one reference to itself is a tail call
// becomes a loop:
//
//   (defun down (N) (if (= N 0) done (down (- N 1))))
//   (defun down (G__1) (c.loop (N G__1) (if (= N 0) done (c.recur (- N 1)))))
//
// Other tail calls take no stack either, but they go through the function slot each time.
#pragma once

#include "c/om.h"
#include "c/vector.h"

enum DefunType { DEFUN_TYPE_NON_TAIL_CALL, DEFUN_TYPE_POSSIBLY_TAIL_CALL };

// Whether the body is to be rewritten. Raises for the malformed forms that it comes across.
bool analyse_tail_call(OmObject* function_symbol_object, OmSize parameter_size,
                       OmObject* body_object);

// Gives the body itself, or a rewritten copy, in which case the parameters have been replaced.
OmObject* optimize_tail_call(OmObject* function_symbol_object, Vector** parameters_ref,
                             OmSize parameter_size, OmObject* body_object);
