// Vesk source, through the reader, the macros, the compilers and, after (tc +), the type checker.

#include "c/repl.h"
#include "harness.h"

const long microseconds_for_input = 200'000;

void prepare_prompt() { load_vesk_om_files(); }
void run_prompt() { run_vesk_repl(); }
