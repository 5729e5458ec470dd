// Takes the place of the generated code in veskrun-evaluated. With an empty binding table the
// kernel keeps the definitions of its Omnel files, so a changed kernel can run without a new build.
#include "c/compiled_kernel.h"

std::span<const KernelBinding> get_kernel_bindings() { return {}; }
void initialize_kernel_constants() {}
