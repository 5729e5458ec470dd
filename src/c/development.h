// A development aid that counts how often function bodies are evaluated. The program carries it and
// does not install it.
#pragma once

#include "c/om.h"

// Forgets all counters and installs (output-symbol-count), which writes the counts to
// symbol_count.txt in the working directory, the highest first.
void initialize_symbol_counter();

// Gives a body that adds one to a new global, FUNCTION-counter, and then does what `body` does.
OmObject* inject_symbol_counter(OmObject* function_symbol, OmObject* body);

// The counters, the newest first. The global symbol-counter-names holds the same list.
OmObject* get_symbol_counter_name_list_object();
void set_symbol_counter_name_list_object(OmObject* counters);

OmObject* get_symbol_counter_names_symbol_object();
OmObject* get_output_symbol_count_symbol_object();
