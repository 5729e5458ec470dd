// Environments: variables by name. Running code keeps its variables in the slots of a frame
// (node.h), so one is made only when a form turns up at run time that has to see them.
//
// The global environments are null: global functions and values live in their symbols.
#pragma once

#include "c/khash.h"
#include "c/om.h"

// From a symbol, the car of an entry, to its value, the cdr.
using ObjectTable = HashTable<Pair>;

struct Environment {
  ObjectTable* symbol_object_table;
  Environment* parent;
};

OM_FIELD_ACCESSORS(Environment, environment, symbol_object_table)

inline Environment* get_parent_environment(const Environment* environment) {
  return environment->parent;
}
inline void set_parent_environment(Environment* environment, Environment* parent) {
  environment->parent = parent;
}

inline constexpr Environment* global_function_environment = nullptr;
inline constexpr Environment* global_variable_environment = nullptr;
inline Environment* get_global_function_environment() { return global_function_environment; }
inline Environment* get_global_variable_environment() { return global_variable_environment; }

Environment* create_environment();

// The innermost binding along the chain of parents, or null.
OmObject* lookup_environment(OmObject* symbol, const Environment* environment);

// Binds in this one environment, replacing an earlier binding there.
void extend_environment(OmObject* symbol, OmObject* value, Environment* environment);
