// A fuzz target is a prompt, and an input is what is typed at it. Each input starts from the same
// state, so a crash can be had again from that input alone. It can open no file, and it is cut
// short when it runs on or calls `exit`.
#pragma once

// Each target defines these. The runtime has been initialised before either function is called.
extern const long microseconds_for_input;
void prepare_prompt();
void run_prompt();
