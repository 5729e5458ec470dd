/*
 * Binds symbols to values in a chain of hash tables. A lookup goes from the given table outwards
 * through the parents, while a binding touches only the table it is given.
 */
#include "c/environment.h"

#include "c/exception.h"

namespace {

Pair* find_binding(OmObject* symbol, const Environment* environment) {
  // Symbols match by address, so two symbols with the same name are different variables here.
  return find_entry(*get_environment_symbol_object_table(environment), hash_identity(symbol),
                    [&](const Pair& binding) { return binding.car == symbol; });
}

}  // namespace

Environment* create_environment() {
  return allocate(Environment{allocate(ObjectTable{}), nullptr});
}

OmObject* lookup_environment(OmObject* symbol, const Environment* environment) {
  // A null environment, which stands for the global one, ends the walk at once.
  for (; is_not_null(environment); environment = get_parent_environment(environment)) {
    if (Pair* binding = find_binding(symbol, environment)) return get_pair_cdr(binding);
  }
  return nullptr;
}

void extend_environment(OmObject* symbol, OmObject* value, Environment* environment) {
  if (Pair* binding = find_binding(symbol, environment)) return set_pair_cdr(binding, value);
  ObjectTable* table = get_environment_symbol_object_table(environment);
  if (!insert_entry(*table, hash_identity(symbol), Pair{symbol, value})) {
    throw_om_exception(out_of_memory_message);
  }
}
