/*
 * Resolves an address, binds and listens on it, waits for one client, and leaves that client's
 * descriptor in a global. Control runs from start_repl_server through open_listener to
 * accept_client, each step needing the descriptor that the one before it gives. Failures before
 * listening end the program, except that a socket which cannot be made or configured passes the
 * turn to the next address. A failed accept is only reported, and stores -1.
 */
#include "c/repl_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>

int repl_socket_file_descriptor = -1;

namespace {

[[noreturn]] void exit_with_system_error(const char* message) {
  std::perror(message);
  std::exit(1);
}

addrinfo* resolve(const char* host, const char* service) {
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  // IPv4 alone, which accept_client relies on when it reads the peer as a sockaddr_in and sizes
  // its text by INET_ADDRSTRLEN.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  // getaddrinfo returns codes of its own, so gai_strerror words them rather than perror.
  if (int error = getaddrinfo(host, service, &hints, &addresses)) {
    std::fprintf(stderr, "Error in getaddrinfo: %s\n", gai_strerror(error));
    std::exit(1);
  }
  return addresses;
}

// -1 when the next address should be tried.
int open_bound_socket(const addrinfo* address) {
  int listener = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
  if (listener < 0) {
    std::perror("Failed to create a socket: ");
    return -1;
  }
  const int enabled = 1;
  // Must come before bind, so that a restarted server can take a port whose old connections still
  // linger.
  if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof enabled) != 0) {
    std::perror("Error in setsockopt");
    close(listener);
    return -1;
  }
  if (bind(listener, address->ai_addr, address->ai_addrlen) != 0) {
    exit_with_system_error("Failed to bind: ");
  }
  return listener;
}

int open_listener(const char* host, const char* service, std::int64_t backlog) {
  addrinfo* addresses = resolve(host, service);
  int listener = -1;
  for (addrinfo* address = addresses; address != nullptr && listener < 0;
       address = address->ai_next) {
    listener = open_bound_socket(address);
  }
  freeaddrinfo(addresses);
  if (listener < 0) {
    std::fputs("Failed to bind", stderr);
    std::exit(1);
  }
  // Clamped before narrowing to int: 5000000000 becomes INT_MAX, and -3 becomes 0.
  if (listen(listener, static_cast<int>(std::clamp<std::int64_t>(backlog, 0, INT_MAX))) != 0) {
    exit_with_system_error("Failed to listen: ");
  }
  return listener;
}

// The server forks no children, so the action is ready but not installed.
void prepare_sigchld_action(struct sigaction* action) {
  action->sa_handler = sigchld_handler;
  sigemptyset(&action->sa_mask);
  action->sa_flags = SA_RESTART;
}

int accept_client(int listener) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  int client = accept(listener, reinterpret_cast<sockaddr*>(&address), &size);
  if (client < 0) {
    std::perror("Failed to accept client");
    return -1;
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(address.ss_family, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text,
            sizeof text);
  std::printf("Client connected: %s\n", text);
  return client;
}

}  // namespace

void set_repl_socket_file_descriptor(int descriptor) { repl_socket_file_descriptor = descriptor; }

void initialize_repl_socket_file_descriptor(int descriptor) {
  set_repl_socket_file_descriptor(descriptor);
}

void sigchld_handler(int) {
  // waitpid sets errno, to ECHILD when no child is left, and the interrupted code may be about to
  // read its own.
  int saved_errno = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) continue;
  errno = saved_errno;
}

void start_repl_server(const char* host, const char* service, std::int64_t backlog) {
  int listener = open_listener(host, service, backlog);
  struct sigaction action {};
  prepare_sigchld_action(&action);
  std::puts("Server waiting for client connections");
  // Flushed because accept then blocks, perhaps for long.
  std::fflush(stdout);
  int client = accept_client(listener);
  // Closing the listener turns away further clients but leaves the accepted connection open.
  close(listener);
  initialize_repl_socket_file_descriptor(client);
}
