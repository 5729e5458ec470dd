/*
 * Turns c.loop and c.recur forms into nodes and runs them. A written loop evaluates its first
 * values into frame slots, pushes a loop frame and runs its body after a setjmp; c.recur stores
 * new values in the top loop frame and longjmps back, where they are copied into the slots and the
 * body starts again. A tail c.recur whose argument count equals the context's loop size uses no
 * loop frame: it overwrites the frame from slot 0 and jumps to its code's entry. The empty pair
 * must be initialized before the stack, and both before a loop runs.
 */
#include "c/loop.h"

#include <algorithm>

#include "c/special_form.h"
#include "c/symbol.h"

namespace {

// --- The loop-frame stack ---

LoopFramePair* empty_loop_frame_pair;
LoopFrameStack* loop_frame_stack;

LoopFrameStack* get_loop_frame_stack() { return loop_frame_stack; }

LoopFrame* create_loop_frame() { return allocate(LoopFrame{}); }

LoopFramePair* create_loop_frame_pair(LoopFrame* car, LoopFramePair* cdr) {
  return allocate(LoopFramePair{car, cdr});
}

LoopFramePair* get_empty_loop_frame_pair() { return empty_loop_frame_pair; }

bool is_empty_loop_frame_pair(const LoopFramePair* pair) {
  return pair == get_empty_loop_frame_pair();
}

void push_loop_frame_stack_with_frame_pair(LoopFramePair* pair) {
  LoopFrameStack* stack = get_loop_frame_stack();
  set_loop_frame_pair_cdr(pair, get_loop_frame_stack_top(stack));
  set_loop_frame_stack_top(stack, pair);
  set_loop_frame_stack_size(stack, get_loop_frame_stack_size(stack) + 1);
}

// Null when no loop is running.
LoopFrame* peek_loop_frame_stack() {
  return get_loop_frame_pair_car(get_loop_frame_stack_top(get_loop_frame_stack()));
}

LoopFrame* pop_loop_frame_stack() {
  LoopFrameStack* stack = get_loop_frame_stack();
  LoopFramePair* top = get_loop_frame_stack_top(stack);
  if (is_empty_loop_frame_pair(top)) return nullptr;
  set_loop_frame_stack_top(stack, get_loop_frame_pair_cdr(top));
  set_loop_frame_stack_size(stack, get_loop_frame_stack_size(stack) - 1);
  return get_loop_frame_pair_car(top);
}

// --- Written loops ---

// Its variables are the slots from `slot` on, and the nodes of their first values follow the
// record.
struct Loop : Node {
  int count;
  Vector* parameters;
  Node* body;
};

OmObject* eval_c_loop_expression(Loop* loop, LoopFrame* loop_frame, Frame frame) {
  // Neither local changes after the setjmp, so both still hold their values when a longjmp comes
  // back here.
  const Stack traps = *get_trapped_om_exception_stack();
  const WaitingState waiting = get_waiting_state();
  std::jmp_buf restart;
  clear_unset_jump_room(restart);
  // The buffer lives in this call's native frame, so a jump to it is valid only until this
  // function returns.
  set_loop_frame_jump_buffer(loop_frame, &restart);
  if (OM_SET_JUMP(restart) != 0) {
    // The jump may have come out of traps that were armed inside the loop, and out of frames.
    *get_trapped_om_exception_stack() = traps;
    restore_waiting_state(waiting);
    // With two variables and slot 3, the new values land in frame[3] and frame[4]. The first pass
    // skips this, its values being there already.
    std::ranges::copy(elements_of(get_loop_frame_arguments(loop_frame)), frame + loop->slot);
  }
  return evaluate(loop->body, frame);
}

OmObject* eval_om_list_c_loop_expression(Node* node, Frame frame) {
  auto* loop = static_cast<Loop*>(node);
  for (int index = 0; index < loop->count; index++) {
    frame[loop->slot + index] = evaluate(get_trailing<Node*>(loop)[index], frame);
  }
  LoopFrame* loop_frame = create_loop_frame();
  set_loop_frame_parameters(loop_frame, loop->parameters);
  LoopFramePair* pair = create_loop_frame_pair(loop_frame, nullptr);
  Outcome outcome = run_trapped([=] {
    push_loop_frame_stack_with_frame_pair(pair);
    return eval_c_loop_expression(loop, loop_frame, frame);
  });
  // The pop comes before the rethrow, so that after a failed body the enclosing loop's frame is on
  // top again, not one whose jump buffer has gone.
  pop_loop_frame_stack();
  if (is_null(outcome.value)) throw_om_exception(get_om_exception_error_message(outcome.exception));
  return outcome.value;
}

// The arguments are all evaluated into a new vector before a slot changes, so with a = 1 and b =
// 2, passing b and a gives 2 and 1. Control never returns to the caller: the function ends in a
// throw or in the longjmp.
OmObject* eval_c_recur_expression(Node* node, Frame frame) {
  auto* call = static_cast<Call*>(node);
  Vector* arguments = create_vector(call->count);
  for (int index = 0; index < call->count; index++) {
    set_vector_element(arguments, index, evaluate(get_arguments(call)[index], frame));
  }
  LoopFrame* loop_frame = peek_loop_frame_stack();
  if (is_null(loop_frame)) throw_om_exception("Empty loop frame");
  if (call->count != count_elements(get_loop_frame_parameters(loop_frame))) {
    throw_om_exception("Wrong number of arguments for c.recur");
  }
  set_loop_frame_arguments(loop_frame, arguments);
  std::longjmp(*get_loop_frame_jump_buffer(loop_frame), 1);
}

// --- Rewritten loops ---

template <int fixed_count>
OmObject* eval_next_iteration(Node* node, Frame frame) {
  auto* call = static_cast<Call*>(node);
  return with_values<fixed_count>(get_arguments(call), call->count, frame,
                                  [&](OmObject** values, int count) {
                                    // The values are all in a separate array by now, so the copy
                                    // cannot spoil an argument still to be read.
                                    copy_values(frame, values, count);
                                    return jump_to(call->code->entry);
                                  });
}

}  // namespace

void initialize_empty_loop_frame_pair() {
  empty_loop_frame_pair = create_loop_frame_pair(nullptr, nullptr);
}

void initialize_loop_frame_stack() {
  loop_frame_stack = allocate(LoopFrameStack{empty_loop_frame_pair, 0});
}

Node* analyse_c_loop(OmObject* form, Context context) {
  if (!has_argument_count(form, 2)) {
    return create_failure("Wrong number of arguments for loop expression");
  }
  OmObject* bindings = get_om_list_element(form, 1);
  if (!is_om_list(bindings)) return create_failure("c.loop bindings should be a list");
  OmSize size = get_om_list_size(bindings);
  if (size % 2 != 0) return create_failure("Odd number of c.loop bindings");

  // Bindings of four elements, two names and two values, get room for two trailing nodes; count
  // starts at 0 and rises as they are filled in.
  Loop* loop = allocate(
      Loop{{eval_om_list_c_loop_expression, NODE_GENERAL, context.next_slot}, 0, nullptr, nullptr},
      size / 2 * sizeof(Node*));
  // The body is run by evaluate, which expects no jump, so the loop's parts are analysed as
  // operands.
  Context outside = as_operand(context);
  Context inside = outside;
  ListBuilder parameters;
  for (; is_non_empty_om_list(bindings); bindings = get_tail_om_list(get_tail_om_list(bindings))) {
    OmObject* parameter = get_head_om_list(bindings);
    // A value cannot see the variables before it, but must leave their slots alone.
    outside.next_slot = inside.next_slot;
    get_trailing<Node*>(loop)[loop->count++] =
        is_om_symbol(parameter) ? analyse(get_om_list_element(bindings, 1), outside)
                                : create_failure("c.loop parameter should be a symbol");
    inside = bind_to_next_slot(parameter, inside);
    append_element(&parameters, parameter);
  }
  loop->parameters = om_list_to_vector(finish_list(&parameters));
  loop->body = analyse(get_om_list_element(form, 2), inside);
  return loop;
}

Node* analyse_c_recur(OmObject* form, Context context) {
  Call* call = analyse_arguments(form, context);
  call->eval = eval_c_recur_expression;
  // Otherwise the general executor stays, and checks the count at run time. A count of 13 is past
  // the largest unrolled one, 12, and gets the ANY_COUNT version.
  if (context.is_tail && call->count == context.loop_size) {
    call->eval = choose_by_count(call->count, []<int fixed> { return eval_next_iteration<fixed>; });
  }
  return call;
}
