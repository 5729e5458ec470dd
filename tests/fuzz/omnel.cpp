// Omnel text, through the runtime's reader and the evaluator, with no kernel.

#include "c/repl.h"
#include "harness.h"

void prepare_prompt() {}
void run_prompt() { run_om_repl(); }
