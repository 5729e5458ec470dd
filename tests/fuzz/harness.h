// A fuzz target is a prompt, and an input is what is typed at it. Each input starts from the same
// state, so a crash can be had again from that input alone. It can open no file but a new one or
// one of its own descriptors. It is cut short when it calls `exit`, or when it runs on, at the next
// point where nothing but its own code is running. Its end is the end of a program: what it gave
// atexit runs, and the files that it left open are closed.
#pragma once

// Each target defines these. The runtime has been initialised before either function is called.
extern const long microseconds_for_input;
void prepare_prompt();
void run_prompt();
