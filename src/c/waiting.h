// The alternatives that choices (choice.h) have left waiting while their values run in their place.
//
// They wait on a stack of their own, a few words each. Each belongs to the run of code in a frame
// during which it was left, and the code that made the run settles them once the frame's value is
// known: the value, unless it is false, passes every waiting alternative by, and false runs the
// newest. So each alternative runs exactly when the form that it belongs to would run it. The runs
// are only counted, so that a frame of the native stack holds nothing more for them.
//
// An error leaves undone all that it jumps out of, so a trap puts the stack and the count back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "c/om.h"

inline std::size_t waiting_height;

// The runs begun since the newest alternative was left and not yet ended: 0 while the run that left
// it goes on. Where none waits, it is so large that the runs never bring it down to 0.
inline constexpr std::intptr_t no_waiting_run = std::intptr_t{1} << 40;
inline std::intptr_t runs_over_waiting = no_waiting_run;

// Defined with the choices, which alone leave alternatives.
OmObject* settle_waiting_alternatives(OmObject* result);
void drop_waiting_alternatives(std::size_t height);

OM_INLINE void begin_run() { runs_over_waiting++; }

// The run's value, once the alternatives that it has left have had their turn.
OM_INLINE OmObject* end_run(OmObject* result) {
  if (runs_over_waiting == 0) [[unlikely]] {
    result = settle_waiting_alternatives(result);
  }
  runs_over_waiting--;
  return result;
}

struct WaitingState {
  std::size_t height;
  std::intptr_t runs;
};

OM_INLINE WaitingState get_waiting_state() { return {waiting_height, runs_over_waiting}; }

// For a jump out of runs, to the state from before them.
OM_INLINE void restore_waiting_state(WaitingState state) {
  if (waiting_height != state.height) drop_waiting_alternatives(state.height);
  runs_over_waiting = state.runs;
}
