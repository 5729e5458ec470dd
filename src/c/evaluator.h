// The evaluator of Omnel, as the rest of the system sees it. Behind this header, analyser.h turns a
// form into the nodes of node.h; special_form.h, closure.h, choice.h, loop.h, application.h,
// in_place.h, thaw.h, sequence.h and ticket_chain.h supply the nodes of each kind, and
// compiled_kernel.h those that run a native kernel function within the code that calls it.
#pragma once

#include "c/environment.h"
#include "c/function.h"

// Nothing is ever bound in a function environment: functions live in their symbols.
OmObject* eval_om_object(OmObject* object, Environment* function_environment,
                         Environment* variable_environment);

// Evaluates a list as if its head had this symbol as its value.
OmObject* eval_with_head(OmObject* symbol, OmObject* form, Environment* variable_environment);

// For (defun Name Parameters Body). Installs the rewritten function and gives the name.
OmObject* eval_defun_expression(OmObject* form);

// --- Application to values. `arguments` is null when there are none. Nothing here curries. ---

OmObject* apply_om_symbol_values(OmObject* function_symbol_object, Vector* arguments);
OmObject* apply_om_function_values(OmObject* function_object, Vector* arguments);

OmObject* eval_primitive_function_application(OmObject* function, Vector* arguments);

// The count is known to be right.
OmObject* eval_user_function_application(OmObject* function, Vector* arguments);
