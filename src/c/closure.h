// `lambda` and `freeze`, and two ways of not making the closures that they stand for.
//
// Every function value takes one argument, so a function of two is a lambda inside a lambda, and
// its call is ((F A) B). When such a call meets such a chain, it enters the innermost body at once.
//
// A lambda or a freeze that `let` names is a local function. A call of it in the position of the
// `let` itself just goes on with its body, in the same frame; the closure is made only when the
// name is first needed as a value. Compiled Prolog clauses and backtracking rules are full of
// these.
#pragma once

#include "c/analyser.h"

Node* analyse_lambda(OmObject* form, Context context);
Node* analyse_freeze(OmObject* form, Context context);

// For a call whose head is not a known symbol and has been analysed: a node that runs it.
Node* complete_value_call(Call* call, Context context);

// For (let Name Value Body), when Value is a lambda or a freeze; otherwise null.
Node* analyse_local_function(OmObject* name, OmObject* value, OmObject* body, Context context);

// The body of a local freeze, if thawing the variable here can go on with it; otherwise null.
Node* find_frozen_body(Node* variable, const Context& context);

// --- Continuations kept in a frame ---

// The rest of a proof is a frozen expression, the last argument of most of the kernel functions
// that clauses call. Such a function confines its continuation when, on every path through its
// trusting version:
//
// - it uses the continuation at most once;
// - that use is the kernel's `thaw` of it, or a call of another function that confines its
//   continuation with it as the last argument, at a point where nothing can have been rebound
//   since the function was entered: what ran before it was primitives and kernel functions that
//   rebind nothing, as vesk.bind! runs vesk.bindv before it thaws;
// - it never puts the continuation in a closure, a variable or a structure, nor gives it to any
//   other function.
//
// Where another kernel function stands in for the function, the trusting version runs the stand-in
// alone, so the stand-in is what must keep the rule. Where a native shortcut is the whole of the
// trusting version, the generator cannot read it: it keeps the rule only where its row in
// `shortcuts` (src/generator/kernel.h) says so, and its header says how.
//
// So the continuation is run, if at all, by the kernel's own thaw, once, and before the call that
// was given it returns. Its closure can then be a record in the frame of the code that froze it,
// for the length of the call, and its body runs in that frame: no closure is made on the heap, and
// no frame is entered to run it. plan_continuations (src/generator/planning.cpp) finds the
// functions that keep the rule, and gives only them a way to take such a continuation. A debug
// build asserts, where a kept continuation runs, that it has not run before, that the call that was
// given it has not returned (the record is marked spent when it does), and that the record lies
// above the running code on the stack, as one in a frame that the running code came from does.
struct ContinuationLambda : Lambda {
  Node* body;
  int slot;  // Of the closure in the frame.
};

OmObject* run_frame_continuation(OmObject* closure, OmObject* argument);

// For assertions alone: a kept continuation counts its runs in the word of its record that holds a
// vector's stored size, which a closure has no use for, and is marked spent there once the call
// that was given it has returned. Only a debug build writes it.
enum KeptContinuationState : std::uint32_t { KEPT_UNRUN, KEPT_RUN, KEPT_SPENT };

OM_INLINE void note_run_of_kept_continuation(OmObject* closure) {
  OM_ASSERT(is_above_on_stack(closure) && closure->stored_count == KEPT_UNRUN);
  if constexpr (checks_assumptions) closure->stored_count = KEPT_RUN;
}

OM_INLINE void spend_kept_continuation(OmObject* closure) {
  if constexpr (checks_assumptions) closure->stored_count = KEPT_SPENT;
}

// The same in the caller's own frame, which then keeps what run_frame_continuation's would.
OM_INLINE OmObject* run_frame_continuation_here(OmObject* closure) {
  note_run_of_kept_continuation(closure);
  const Lambda* known = get_om_closure_lambda(closure);
  // Where the call is made, the compiler may see a lambda of another kind, on a path never taken.
  asm("" : "+r"(known));
  auto* lambda = static_cast<const ContinuationLambda*>(known);
  Frame frame = reinterpret_cast<Frame>(closure) - lambda->slot;
  // As the frame's run is counted, so is this one.
  if (!is_counted_frame(frame)) return make_call_after_frame_if_left(run_node(lambda->body, frame));
  begin_run();
  return end_run(make_call_after_frame_if_left(run_node(lambda->body, frame)));
}

OM_INLINE bool is_frame_continuation(OmObject* closure) {
  return get_closure_native_function(get_om_function_closure(closure)) == run_frame_continuation;
}

// Three slots: the record of a closure that captures nothing.
inline constexpr int continuation_size = sizeof(Closure) / sizeof(OmObject*);

OM_INLINE OmObject* keep_in_frame(const ContinuationLambda* lambda, Frame frame) {
  auto* closure = reinterpret_cast<Closure*>(frame + lambda->slot);
  closure->type = OM_TYPE_FUNCTION;
  if constexpr (checks_assumptions) closure->stored_count = KEPT_UNRUN;
  closure->function_type = OM_FUNCTION_TYPE_CLOSURE;
  closure->lambda = const_cast<ContinuationLambda*>(lambda);
  return closure;
}

// For a call of a kernel function that confines its continuation, when the last argument is a
// freeze or a local one: gives the call the executor that keeps the continuation in the frame.
bool prepare_continuing_call(Call* call, const Context& context);
