// The two prompts: the kernel's, which is the program, and a raw one for Omnel.
#pragma once

#include "c/om.h"

void initialize_and_run_vesk_repl(const char* home_path);

// Evaluates the kernel files, then binds the kernel's names to their native functions.
void load_vesk_om_files();

void run_vesk_repl();

// Reads, evaluates and prints Omnel until standard input ends. The program does not start it.
void run_om_repl();

OmObject* load_development_om_file();
