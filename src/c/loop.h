// The special forms c.loop and c.recur.
//
// In a loop that defun made, c.recur is a plain jump and the loop leaves no trace at run time. A
// loop that was written by hand can be restarted from anywhere, even from a function that it calls,
// so it keeps a frame on the loop-frame stack.
#pragma once

#include <csetjmp>

#include "c/analyser.h"

struct LoopFrame {
  Vector* arguments;   // From the latest c.recur.
  Vector* parameters;  // Null when there are none.
  std::jmp_buf* jump_buffer;
};

struct LoopFramePair {
  LoopFrame* car;
  LoopFramePair* cdr;
};

struct LoopFrameStack {
  LoopFramePair* top;
  OmSize size;
};

OM_FIELD_ACCESSORS(LoopFrame, loop_frame, arguments)
OM_FIELD_ACCESSORS(LoopFrame, loop_frame, parameters)
OM_FIELD_ACCESSORS(LoopFrame, loop_frame, jump_buffer)
OM_FIELD_ACCESSORS(LoopFramePair, loop_frame_pair, car)
OM_FIELD_ACCESSORS(LoopFramePair, loop_frame_pair, cdr)
OM_FIELD_ACCESSORS(LoopFrameStack, loop_frame_stack, top)
OM_FIELD_ACCESSORS(LoopFrameStack, loop_frame_stack, size)

void initialize_empty_loop_frame_pair();
void initialize_loop_frame_stack();

Node* analyse_c_loop(OmObject* form, Context context);
Node* analyse_c_recur(OmObject* form, Context context);
