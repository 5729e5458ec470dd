// Interruptions on Windows: Ctrl-C, Ctrl-Break and the closing of the console.
#include <windows.h>

#include "c/platform.h"

// A file's size has no limit of its own to pass.
void let_writes_fail_past_size_limit() {}

namespace {

void (*interruption_cleanup)();
// Held by the program while it changes what the cleanup would remove, and by the cleanup for good.
CRITICAL_SECTION interruption_lock;
INIT_ONCE interruption_lock_made = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK make_interruption_lock(INIT_ONCE*, void*, void**) {
  InitializeCriticalSection(&interruption_lock);
  return TRUE;
}

void require_interruption_lock() {
  InitOnceExecuteOnce(&interruption_lock_made, make_interruption_lock, nullptr, nullptr);
}

// Runs on a thread of its own. The program ends once the handlers that follow have had their turn.
BOOL WINAPI on_interruption(DWORD) {
  require_interruption_lock();
  EnterCriticalSection(&interruption_lock);
  if (interruption_cleanup != nullptr) interruption_cleanup();
  return FALSE;
}

}  // namespace

void set_interruption_cleanup(void (*cleanup)()) {
  interruption_cleanup = cleanup;
  SetConsoleCtrlHandler(on_interruption, TRUE);
}

void hold_interruptions() {
  require_interruption_lock();
  EnterCriticalSection(&interruption_lock);
}

void release_interruptions() { LeaveCriticalSection(&interruption_lock); }
