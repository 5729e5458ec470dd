#include "c/compiled_kernel.h"

#include "c/start_up.h"

void register_compiled_kernel_functions(OmObject* defined) {
  initialize_kernel_constants();
  // A function that the files left undefined stays undefined, and native code then takes nothing
  // on trust.
  bool is_complete = true;
  for (const KernelBinding& binding : get_kernel_bindings()) {
    OmObject* symbol = *binding.symbol = compiled_intern_symbol(binding.name);
    if (is_null(get_om_symbol_function(symbol))) {
      is_complete = false;
      continue;
    }
    OmObject* function = create_primitive_om_function(binding.arity, binding.native_function,
                                                      binding.direct_function);
    get_om_function_primitive_function(function)->prepare_in_place = binding.prepare_in_place;
    get_om_function_primitive_function(function)->prepare_continuation =
        binding.prepare_continuation;
    set_om_symbol_function(symbol, function);
    watch_function_slot(symbol, binding.is_intact);
    if (binding.is_trusted) watch_function_slot(symbol, &is_kernel_intact);
  }
  // Without native versions the kernel runs as its files defined it, and is trusted only while
  // those definitions stand.
  for (OmObject* name : elements_of(defined)) {
    if (is_redefined_by_kernel(get_om_symbol_text(name))) {
      om_own_definition(name);
    } else if (get_kernel_bindings().empty()) {
      watch_function_slot(name, &is_kernel_intact);
    }
  }
  for (OmObject* name : elements_of(om_primitive_names())) {
    watch_function_slot(name, &is_kernel_intact);
  }
  // A kernel file may have redefined a primitive already.
#define OM_IS_INTACT(spelled, name, operation) &&is_intact<operation>
  is_kernel_intact = is_complete OM_ALL_PRIMITIVES(OM_IS_INTACT);
}
