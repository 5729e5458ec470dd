// A stack of objects, kept as a list. The active traps are one.
#pragma once

#include "c/om.h"

struct Stack {
  OmObject* top;
  OmSize size;
};

OM_FIELD_ACCESSORS(Stack, stack, top)
OM_FIELD_ACCESSORS(Stack, stack, size)

inline Stack* create_stack() { return allocate(Stack{get_empty_om_list(), 0}); }

inline void push_stack(Stack* stack, OmObject* object) {
  set_stack_top(stack, create_om_list(object, get_stack_top(stack)));
  set_stack_size(stack, get_stack_size(stack) + 1);
}

// Peeking at or popping an empty stack gives the empty list.
inline OmObject* peek_stack(const Stack* stack) { return get_head_om_list(get_stack_top(stack)); }

inline OmObject* pop_stack(Stack* stack) {
  OmObject* top = get_stack_top(stack);
  if (is_empty_om_list(top)) return top;
  set_stack_top(stack, get_tail_om_list(top));
  set_stack_size(stack, get_stack_size(stack) - 1);
  return get_head_om_list(top);
}
