// The descriptors of this program on Windows, where the C library reserves the standard ones and
// no path leads into them.
#include "c/file_system.h"
#include "c/platform.h"

// The C library reserves descriptors 0 to 2 whether or not the process has those handles, so no
// file can take them.
void fill_missing_standard_descriptors() {}

// The system has no links into the descriptors of a process.
FILE* open_own_descriptor(const char*) { return nullptr; }

// The system has no links into the descriptors of a process.
bool leads_to_own_input(const char*) { return false; }
