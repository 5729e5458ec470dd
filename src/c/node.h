// What the evaluator runs. A body is analysed once, at its first call, into a tree of nodes, each
// of which carries the function that executes it.
//
// Variables are the slots of a frame on the native stack: a function's arguments first, then its
// `let` variables. A closure's frame holds its argument in slot 0, then copies of its captures.
//
// A tail call puts the callee's arguments into the caller's own frame and returns a jump, a marked
// reference to the callee's first node, to the loop in run_node. It takes a new frame only if the
// callee needs a larger one, which a chain of calls can do only a few times.
#pragma once

#include <algorithm>
#include <iterator>
#include <utility>

#include "c/assertion.h"
#include "c/environment.h"
#include "c/exception.h"
#include "c/function.h"
#include "c/waiting.h"

struct ContinuationLambda;

using Frame = OmObject**;
using Executor = OmObject*(Node* node, Frame frame);

// What the node above needs to know in order to do this one's work itself.
enum NodeKind {
  NODE_GENERAL,
  NODE_VARIABLE,
  NODE_CONSTANT,
  NODE_SELECTOR,            // A chain of hd and tl on a variable.
  NODE_IN_PLACE_UP_TO_TWO,  // A Call run in place, of at most two operands: a Branch can hold
                            // them and run it as its test.
  NODE_STEP,                // A Call of a value with one argument,
  NODE_CURRIED_CALL,        // and several of those gathered into one.
  NODE_LET_IN_PLACE,        // A Let whose executor is its value's eval_in_let.
};

struct Node {
  Executor* eval;
  NodeKind kind = NODE_GENERAL;
  int slot = 0;  // Of the variable that the node reads or binds.
};

struct Constant : Node {
  OmObject* value;
};

// `if`, and each test of `cond`, `and` and `or`.
struct Branch : Node {
  Node* operands[2];  // Those of the test, when `eval` runs the test in place.
  Node* consequent;
  Node* alternative;
  Node* test;
  const char* complaint;  // For a test that gives no boolean.
};

struct Let : Node {
  Node* value;
  Node* body;
};

// What each of the two unions of a Call holds. Only the accessors below read or write them, and a
// debug build checks each read against the tag.
enum CallHead : std::uint8_t { CALL_HEAD_NONE, CALL_HEAD_SYMBOL, CALL_HEAD_NODE };
enum CallTarget : std::uint8_t {
  CALL_TARGET_NONE,
  CALL_TARGET_FUNCTION,
  CALL_TARGET_TEST,
  CALL_TARGET_FROZEN_BODY,
  CALL_TARGET_CONTINUATION,
};

// An application. The nodes of its arguments follow the record.
struct Call : Node {
  union {
    OmObject* symbol;  // When the head is known to be that symbol,
    Node* node;        // and when it is not.
  } head;
  union {
    OmObject* function;      // What the symbol's function slot held when `eval` was chosen.
    Executor* eval_as_test;  // For a predicate: the executor of a Branch that runs it in place.
    Node* frozen_body;       // For the thawing of a local function.
    const ContinuationLambda* continuation;  // For the call that keeps it in the frame.
  } target;
  std::uint32_t path;  // For a selector: its steps from the lowest bit up, 1 for tl, then a 1.
  int count;
  bool is_tail;  // The callee may take over the frame.
  bool is_last;  // Its value is the frame's: the callee may come after the frame.
  CallHead head_tag = CALL_HEAD_NONE;
  CallTarget target_tag = CALL_TARGET_NONE;
  Executor* eval_in_let = nullptr;  // For a predicate: the executor of a Let that runs it in place.
  Code* code;                       // The body that the call is part of.
  OmObject* form;
  const Scope* scope;
};

// The tags sit in the room that the flags leave before the next pointer, and make a Call no larger.
static_assert(sizeof(Call) == sizeof(Node) + 8 * sizeof(void*));

OM_INLINE Node** get_arguments(Call* call) { return get_trailing<Node*>(call); }

// Defines get_call_FIELD and set_call_FIELD for a member of one of the unions.
#define OM_CALL_UNION_ACCESSORS(Type, field, in, member, tag) \
  OM_INLINE Type get_call_##field(const Call* call) {         \
    OM_ASSERT(call->in##_tag == tag);                         \
    return call->in.member;                                   \
  }                                                           \
  OM_INLINE void set_call_##field(Call* call, Type field) {   \
    call->in.member = field;                                  \
    call->in##_tag = tag;                                     \
  }

OM_CALL_UNION_ACCESSORS(OmObject*, symbol, head, symbol, CALL_HEAD_SYMBOL)
OM_CALL_UNION_ACCESSORS(Node*, head, head, node, CALL_HEAD_NODE)
OM_CALL_UNION_ACCESSORS(OmObject*, function, target, function, CALL_TARGET_FUNCTION)
OM_CALL_UNION_ACCESSORS(Executor*, eval_as_test, target, eval_as_test, CALL_TARGET_TEST)
OM_CALL_UNION_ACCESSORS(Node*, frozen_body, target, frozen_body, CALL_TARGET_FROZEN_BODY)
OM_CALL_UNION_ACCESSORS(const ContinuationLambda*, continuation, target, continuation,
                        CALL_TARGET_CONTINUATION)
#undef OM_CALL_UNION_ACCESSORS

// The variables that a form can see, innermost first. The last entry has no name.
struct Scope {
  OmObject* name;
  Node* variable;
  const Scope* outer;
  Environment* environment;  // Consulted after all the entries.
  // An entry further out, by which one finds the entry at any depth in steps that grow as they
  // go, and the last entry.
  int depth;
  const Scope* jump;
  const Scope* outermost;
  // The first entry made inside each one, from the last in, are the trunk of the scope. Here is
  // the depth of the innermost trunk entry of this one's.
  int trunk_depth;
  mutable bool has_inner;
};

// Executors come in one version for each count of arguments or captures up to this, so that their
// loops are unrolled. ANY_COUNT stands for the version that serves all larger counts.
inline constexpr int largest_unrolled_count = 12;
inline constexpr int ANY_COUNT = -1;

// For a node that is not in tail position, and so never gives a jump.
OM_INLINE OmObject* evaluate(Node* node, Frame frame) {
  return node->kind == NODE_VARIABLE ? frame[node->slot] : node->eval(node, frame);
}

// Lets `node` produce the result of the current one, which may be a jump.
OM_INLINE OmObject* continue_with(Node* node, Frame frame) { return node->eval(node, frame); }

OM_INLINE OmObject* jump_to(Node* node) { return from_bits(to_bits(node) + OM_TAG_JUMP); }

// The word before slot 0 holds the number of slots, shifted up past two bits: whether the run in
// the frame is counted (waiting.h), and whether the frame may go before the call that gives its
// result is made.
inline constexpr std::intptr_t counted_frame = 2;

OM_INLINE OmObject* make_frame_header(std::intptr_t size, bool may_leave) {
  return from_bits(size << 2 | std::intptr_t{may_leave});
}

OM_INLINE bool fits_in_frame(const Code& code, Frame frame) {
  return code.frame_size <= (to_bits(frame[-1]) >> 2);
}

OM_INLINE bool may_leave_frame(Frame frame) { return (to_bits(frame[-1]) & 1) != 0; }

OM_INLINE bool is_counted_frame(Frame frame) { return (to_bits(frame[-1]) & counted_frame) != 0; }

OM_INLINE OmObject* run_node(Node* node, Frame frame) {
  for (;;) {
    OmObject* result = node->eval(node, frame);
    if (!has_tag(result, OM_TAG_JUMP)) return result;
    // Every loop of evaluated code comes round through here.
    check_loop_round();
    node = reinterpret_cast<Node*>(to_bits(result) - OM_TAG_JUMP);
  }
}

// A frame starts empty: a slot that the code has not written yet would otherwise show the collector
// what an old frame left there, and keep all that it refers to alive.
OM_INLINE void clear_frame(Frame frame, std::intptr_t size) {
  // Two slots at a time, in one store.
  for (std::intptr_t index = 0; index + 1 < size; index += 2) {
    __builtin_memset(frame + index, 0, 2 * sizeof(OmObject*));
  }
  if (size % 2 != 0) frame[size - 1] = nullptr;
}

// Runs analysed code in a frame whose first slots are set by `fill`.
template <bool may_leave = false, typename Fill>
OM_INLINE OmObject* run_in_new_frame(const Code& code, Fill fill) {
  std::size_t bytes = (code.frame_size + 1) * sizeof(OmObject*);
  check_stack_depth(bytes);
  Frame frame = static_cast<Frame>(__builtin_alloca_with_align(bytes, 64)) + 1;
  frame[-1] = make_frame_header(code.frame_size, may_leave);
  clear_frame(frame, code.frame_size);
  fill(frame);
  return run_node(code.entry, frame);
}

// A call of a native function that gives the result of a frame, made once the frame has gone:
// nothing in the frame is live by then, and the callee may be the rest of a long proof.
//
// There is one record. It is written last of all in the frame, once every argument has its value,
// and what the frame then gives goes straight back to the code that ran the frame or lent it, which
// takes the call out before it runs anything else. So no call waits in it when it is written.
struct CallAfterFrame {
  OmObject* (*make)();  // Only a debug build empties it when the call is taken.
  DirectFunction* function;
  OmObject* arguments[largest_unrolled_count];  // Null but while a call waits.
};

inline CallAfterFrame call_after_frame;

// For assertions alone: in an optimised build, `make` keeps the last call's.
inline bool is_call_after_frame_empty() {
  return call_after_frame.make == nullptr &&
         std::all_of(std::begin(call_after_frame.arguments), std::end(call_after_frame.arguments),
                     [](OmObject* argument) { return argument == nullptr; });
}

// What code gives in place of its result, once it has put that call in call_after_frame.
inline OmObject* const frame_left = reinterpret_cast<OmObject*>(&call_after_frame);

template <std::size_t>
using ObjectAt = OmObject*;

template <std::size_t... index>
OM_INLINE OmObject* call_direct_function(DirectFunction* function,
                                         [[maybe_unused]] OmObject* const* values,
                                         std::index_sequence<index...>) {
  return reinterpret_cast<OmObject* (*)(ObjectAt<index>...)>(function)(values[index]...);
}

// The arguments leave the record as the call takes them: the collector sees the record, and the
// call may be the rest of a long proof whose data would otherwise stay alive after it.
template <std::size_t... index>
OM_INLINE OmObject* take_call_after_frame(std::index_sequence<index...>) {
  return reinterpret_cast<OmObject* (*)(ObjectAt<index>...)>(call_after_frame.function)(
      std::exchange(call_after_frame.arguments[index], nullptr)...);
}

template <int count>
OmObject* make_call_after_frame() {
  if constexpr (checks_assumptions) call_after_frame.make = nullptr;
  return take_call_after_frame(std::make_index_sequence<count>{});
}

// For the function that ran code in a frame that may leave: makes the call that gives the result,
// if the code has left that for after the frame. It keeps the caller's frame, which is small, so
// that a proof without end still reaches the end of the stack.
OM_INLINE OmObject* make_call_after_frame_if_left(OmObject* result) {
  if (result != frame_left) return result;
  result = call_after_frame.make();
  asm volatile("" : "+r"(result));
  return result;
}

OM_INLINE void fill_closure_frame(Frame frame, OmObject* closure, OmObject* argument) {
  OmObject** captures = get_om_closure_captures(closure);
  frame[0] = argument;
  for (int index = get_om_closure_lambda(closure)->capture_size; index > 0; index--) {
    frame[index] = captures[index - 1];
  }
}

// The closure is known to take the argument.
OM_INLINE OmObject* enter_closure(OmObject* closure, OmObject* argument, bool is_tail,
                                  Frame frame) {
  const Code& code = get_om_closure_lambda(closure)->code;
  if (!is_tail || is_null(code.entry) || !fits_in_frame(code, frame)) {
    return eval_closure_native_or_body(closure, argument);
  }
  fill_closure_frame(frame, closure, argument);
  return jump_to(code.entry);
}

// Gives choose<count>(), or choose<ANY_COUNT>().
template <int candidate = 0, typename Choose>
auto choose_by_count(int count, Choose choose) {
  if constexpr (candidate > largest_unrolled_count) {
    return choose.template operator()<ANY_COUNT>();
  } else {
    return count == candidate ? choose.template operator()<candidate>()
                              : choose_by_count<candidate + 1>(count, choose);
  }
}

// Evaluates the nodes from left to right, and gives what `use` makes of the array of their values.
template <int fixed_count, typename Use>
OM_INLINE OmObject* with_values(Node* const* nodes, int count, Frame frame, Use use) {
  if constexpr (fixed_count == ANY_COUNT) {
    std::size_t bytes = (count + 1) * sizeof(OmObject*);
    check_stack_depth(bytes);
    auto* values = static_cast<OmObject**>(__builtin_alloca(bytes));
    for (int index = 0; index < count; index++) values[index] = evaluate(nodes[index], frame);
    return use(values, count);
  } else {
    OmObject* values[fixed_count + 1];
#pragma GCC unroll largest_unrolled_count
    for (int index = 0; index < fixed_count; index++) values[index] = evaluate(nodes[index], frame);
    return use(values, fixed_count);
  }
}

OM_INLINE void copy_values(Frame frame, OmObject* const* values, int count) {
#pragma GCC unroll largest_unrolled_count
  for (int index = 0; index < count; index++) frame[index] = values[index];
}
