// A TCP listener that accepts one client and keeps its descriptor. No prompt is connected to it,
// the Linux program does not start it, and the Windows program does not have it.
#pragma once

#include <cstdint>

// The accepted client, or -1.
extern int repl_socket_file_descriptor;

void set_repl_socket_file_descriptor(int descriptor);
void initialize_repl_socket_file_descriptor(int descriptor);

// Reaps every child that has ended, without waiting.
void sigchld_handler(int signal_number);

// A null host stands for every local address. Ends the program if it cannot listen.
void start_repl_server(const char* host, const char* service, std::int64_t backlog);
