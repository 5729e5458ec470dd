#include "c/exception.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "c/string.h"
#include "c/system.h"

namespace {

bool has_filled_stack;

// Where the stack ended when memory ran out. The frames abandoned below the trap still refer to
// whatever filled the memory, and a frame that the handler pushes there and does not fill at once
// would show those references to the collector, which would then keep it all.
std::uintptr_t exhausted_stack_end;

[[gnu::noinline]] void clear_abandoned_stack(std::uintptr_t end) {
  std::uintptr_t here = get_stack_pointer();
  if (end >= here) return;
  void* abandoned = __builtin_alloca(here - end);
  std::memset(abandoned, 0, here - end);
  asm volatile("" : : "r"(abandoned) : "memory");
}

}  // namespace

void initialize_trapped_om_exception_stack() { set_trapped_om_exception_stack(create_stack()); }

void throw_om_exception(const char* message) {
  Stack* traps = get_trapped_om_exception_stack();
  if (is_null(traps) || is_empty_om_list(peek_stack(traps))) {
    std::fprintf(stderr, "%s\n", message);
    end_program(1);
  }
  if (message == out_of_memory_message) exhausted_stack_end = get_stack_pointer();
  Exception* trap = get_exception(peek_stack(traps));
  set_exception_error_message(trap, message);
  std::longjmp(*get_exception_jump_buffer(trap), 1);
}

void throw_om_exception(std::initializer_list<std::string_view> parts) {
  throw_om_exception(join_texts(parts));
}

void throw_wrong_kind(const char* name, const char* expectation) {
  throw_om_exception({name, " expects ", expectation});
}

void throw_stack_overflow() {
  has_filled_stack = true;
  throw_om_exception(stack_overflow_message);
}

OmObject* catch_om_exception() {
  if (has_filled_stack) has_filled_stack = !release_idle_stack();
  if (exhausted_stack_end != 0) clear_abandoned_stack(std::exchange(exhausted_stack_end, 0));
  return pop_stack(get_trapped_om_exception_stack());
}

const char* om_exception_to_string(OmObject* exception) {
  const char* message = get_om_exception_error_message(exception);
  return join_texts({"#<Exception ", identity_to_string(exception), " ", message, ">"});
}
