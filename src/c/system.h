// The clocks, and the end of the process.
#pragma once

#include "c/om.h"

void initialize_start_clock();

// For `unix`, whole seconds since the epoch; for `run`, processor seconds since start-up.
OmObject* get_om_number_time(OmObject* clock_name);

// Ends the process once the streams have written what they hold. Output that could not be written
// makes a status of 0 a failure.
[[noreturn]] void end_program(int status);

[[noreturn]] OmObject* exit_with_om_status(OmObject* status);
