// An optional layer of native functions that replace kernel functions or add to them, in groups by
// the kernel file that they concern. The program carries them and installs none: several differ
// from the kernel's own, and the Prolog group keeps its bindings in globals that the kernel does
// not have.
#pragma once

#include "c/evaluator.h"
#include "c/exception.h"
#include "c/symbol_pool.h"

void register_overwrite_toplevel_primitive_om_functions();
void register_overwrite_core_primitive_om_functions();
void register_overwrite_sys_primitive_om_functions();
void register_overwrite_yacc_primitive_om_functions();
void register_overwrite_reader_primitive_om_functions();
void register_overwrite_prolog_primitive_om_functions();
void register_overwrite_writer_primitive_om_functions();
void register_overwrite_macros_primitive_om_functions();

// --- Shared by the groups ---

inline OmObject* quote(OmObject* object) { return list_of(get_c_quote_symbol_object(), object); }

// Calls a closure, or the function that a symbol names, by the evaluator's rules.
template <typename... Objects>
OmObject* eval_call(OmObject* function, Objects... arguments) {
  return eval_om_object(list_of(function, quote(arguments)...), get_global_function_environment(),
                        get_global_variable_environment());
}

// Defines the primitives of a table, and the group's function that installs them in its order.
#define OM_DEFINE_REPLACEMENT_GROUP(group, TABLE) \
  namespace {                                     \
  TABLE(OM_DEFINE_PRIMITIVE)                      \
  }                                               \
  void register_overwrite_##group##_primitive_om_functions() { TABLE(OM_REGISTER_PRIMITIVE) }
