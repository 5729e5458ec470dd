#include "c/compiled_kernel.h"

void register_compiled_kernel_functions() {
  initialize_kernel_constants();
  for (const KernelBinding& binding : get_kernel_bindings()) {
    OmObject* symbol = *binding.symbol = compiled_intern_symbol(binding.name);
    set_om_symbol_function(symbol,
                           create_primitive_om_function(binding.arity, binding.native_function,
                                                        binding.direct_function));
    watch_function_slot(symbol, binding.is_intact);
  }
}
