// Signals on Linux: a cleanup before a signal ends the program, holding them off, and a write past
// the limit on a file's size.
#include <algorithm>
#include <csignal>
#include <iterator>

#include "c/platform.h"

void let_writes_fail_past_size_limit() { signal(SIGXFSZ, SIG_IGN); }

namespace {

void (*interruption_cleanup)();
sigset_t held_signals, mask_before_hold;

// Neither caught nor held: their default action does not end the program, they cannot be caught,
// or they have been ignored since start-up.
constexpr int harmless_signals[] = {SIGKILL, SIGSTOP,  SIGXFSZ, SIGCHLD, SIGCONT,
                                    SIGURG,  SIGWINCH, SIGTSTP, SIGTTIN, SIGTTOU};

// A fault is raised by the instruction that makes it, which cannot wait for a release.
constexpr int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

bool is_harmless(int signal_number) {
  // The C library keeps the numbers between the ordinary signals and SIGRTMIN for itself.
  return std::ranges::find(harmless_signals, signal_number) != std::end(harmless_signals) ||
         (signal_number > SIGSYS && signal_number < SIGRTMIN);
}

// Only what is safe in a handler: the cleanup unlinks paths made beforehand.
void on_ending_signal(int signal_number) {
  interruption_cleanup();
  // Blocked while this runs, the signal ends the program as soon as it returns.
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

}  // namespace

void set_interruption_cleanup(void (*cleanup)()) {
  interruption_cleanup = cleanup;
  sigemptyset(&held_signals);
  for (int signal_number = 1; signal_number <= SIGRTMAX; signal_number++) {
    if (is_harmless(signal_number)) continue;
    // A program started to ignore hangups, say, goes on ignoring them.
    struct sigaction action {};
    if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler != SIG_DFL) continue;
    action.sa_handler = on_ending_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    bool is_fault = std::ranges::find(faults, signal_number) != std::end(faults);
    if (sigaction(signal_number, &action, nullptr) == 0 && !is_fault) {
      sigaddset(&held_signals, signal_number);
    }
  }
}

void hold_interruptions() { sigprocmask(SIG_BLOCK, &held_signals, &mask_before_hold); }

void release_interruptions() { sigprocmask(SIG_SETMASK, &mask_before_hold, nullptr); }
