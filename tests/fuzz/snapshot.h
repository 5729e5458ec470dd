// Puts the whole runtime back as it was, in a fraction of the time that a new process would take.
//
// All its state is in static variables, which snapshot.ld gathers in one place, and in blocks from
// the C heap, which the linker diverts to an arena here while Vesk is running.
#pragma once

void enter_arena();
void leave_arena();

void take_snapshot();
void restore_snapshot();

// Ends the input at once. Called when it has used up the arena.
[[noreturn]] void abandon_input();

// Ends the input if it has run out of time. Called wherever the input asks for memory, where only
// its own code is running.
void abandon_input_if_overdue();
