// The one error mechanism: a raise jumps to the innermost trap with a message.
//
// The kernel uses errors as control flow, so a trap is a setjmp and costs a few nanoseconds. The
// price is that no destructor runs on the way: nothing that needs one may be alive across a call
// that can raise.
#pragma once

#include <csetjmp>
#include <initializer_list>
#include <string_view>

#include "c/boolean.h"
#include "c/om.h"
#include "c/stack.h"
#include "c/waiting.h"

struct Exception : OmObject {
  const char* error_message;  // Null until an error reaches the trap.
  std::jmp_buf* jump_buffer;
};

OM_RECORD_KIND(Exception, exception, OM_TYPE_EXCEPTION)
OM_FIELD_ACCESSORS(Exception, exception, error_message)
OM_FIELD_ACCESSORS(Exception, exception, jump_buffer)

inline constexpr const char* stack_overflow_message = "Stack overflow";
inline constexpr const char* out_of_memory_message = "Out of memory";
inline constexpr const char* argument_count_message =
    "Wrong number of arguments passed to function";

inline Stack* trapped_om_exception_stack;

inline Stack* get_trapped_om_exception_stack() { return trapped_om_exception_stack; }
inline void set_trapped_om_exception_stack(Stack* stack) { trapped_om_exception_stack = stack; }
void initialize_trapped_om_exception_stack();

inline Exception* create_exception() { return create_om_object<Exception>(OM_TYPE_EXCEPTION); }
inline OmObject* create_om_exception() { return create_exception(); }

inline void set_om_exception_jump_buffer(OmObject* exception, std::jmp_buf* jump_buffer) {
  set_exception_jump_buffer(get_exception(exception), jump_buffer);
}

inline const char* get_om_exception_error_message(OmObject* exception) {
  return get_exception_error_message(get_exception(exception));
}

// The message is not copied: it is a literal or a text from the memory layer. With no trap, it goes
// to standard error and the program ends with status 1.
[[noreturn, gnu::cold]] void throw_om_exception(const char* message);

// Raises the parts, joined.
[[noreturn, gnu::cold]] void throw_om_exception(std::initializer_list<std::string_view> parts);

// Raises "NAME expects EXPECTATION", for an argument of the wrong kind.
[[noreturn, gnu::cold]] void throw_wrong_kind(const char* name, const char* expectation);

[[noreturn, gnu::cold]] void throw_stack_overflow();

// Everything that recurses on what a program supplies calls this first.
OM_INLINE void check_stack_depth(std::size_t bytes_needed = 0) {
  if (get_stack_pointer() - bytes_needed < stack_limit) throw_stack_overflow();
}

// A loop takes no stack, so in the program this checks nothing. In the fuzz targets each round of a
// loop checks the depth, which the harness makes fail to end an input that runs on.
OM_INLINE void check_loop_round() {
#ifdef VESK_FUZZ
  check_stack_depth();
#endif
}

// The truth of a value that has to be a boolean.
OM_INLINE bool require_boolean(OmObject* object, const char* message) {
  if (object == get_false_boolean_object()) return false;
  if (object != get_true_boolean_object()) throw_om_exception(message);
  return true;
}

const char* om_exception_to_string(OmObject* exception);

// How trapped code ended: exactly one of the two is not null.
struct Outcome {
  OmObject* value;
  OmObject* exception;
};

// Takes the trap that an error has just reached off the stack, and gives its exception.
OmObject* catch_om_exception();

// Runs `body` under a trap, which is gone again by the time this returns.
template <typename Body>
Outcome run_trapped(Body body) {
  std::jmp_buf jump_buffer;
  clear_unset_jump_room(jump_buffer);
  const WaitingState waiting = get_waiting_state();
  if (OM_SET_JUMP(jump_buffer) != 0) {
    restore_waiting_state(waiting);
    return {nullptr, catch_om_exception()};
  }
  OmObject* exception = create_om_exception();
  set_om_exception_jump_buffer(exception, &jump_buffer);
  push_stack(get_trapped_om_exception_stack(), exception);
  OmObject* value = body();
  pop_stack(get_trapped_om_exception_stack());
  return {value, nullptr};
}
