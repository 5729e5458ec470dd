// Omnel text, through the runtime's reader and the evaluator, with no kernel.

#include "c/repl.h"
#include "harness.h"

const long microseconds_for_input = 10'000;

void prepare_prompt() {}
void run_prompt() { run_om_repl(); }
