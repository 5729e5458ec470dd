/*
 * Calls run here by two routes: executors cut to one number of arguments and one kind of callee,
 * and general rules that take any head and any number. A symbol call starts in link_symbol_call,
 * which looks at the function in the symbol's slot, stores it in the call and picks an executor.
 * The short cuts for a symbol compare that stored function with the slot before evaluating an
 * argument, and go back to linking when they differ. What no short cut fits goes to apply_value or
 * eval_symbol_function_application, which curry where the counts disagree. Calls in tail position
 * reuse the caller's frame if the callee fits in it.
 */
#include "c/application.h"

#include <algorithm>

#include "c/evaluator.h"
#include "c/object.h"
#include "c/special_form.h"
#include "c/symbol.h"

namespace {

Application get_application(Call* call) {
  return {call->form, call->scope, get_arguments(call), call->count, call->is_tail};
}

[[gnu::noinline]] OmObject* run_with_values(const Code& code, OmObject* const* values, int count) {
  return run_in_new_frame(code, [&](Frame frame) {
    for (int index = 0; index < count; index++) frame[index] = values[index];
  });
}

// --- The general rules ---

// Runs (((head e1) e2) ... ek), where `head_form` has already given the value `head`.
OmObject* apply_in_turn(OmObject* head, OmObject* head_form, Application application, Frame frame) {
  int index = 0;
  for (OmObject* expression : elements_of(get_tail_om_list(application.form))) {
    Node* const* argument = application.arguments + index++;
    // The index has already moved on, so it equals the count at the last argument. Of ((f a) b),
    // only the application to b may take over the frame: while a is applied, b has still to be
    // read from it.
    bool is_tail = application.is_tail && index == application.count;
    // The form grows with the head, (f a) and then ((f a) b), so that a message or a special form
    // sees just the part being applied.
    head_form = list_of(head_form, expression);
    head = apply_value(head, {head_form, application.scope, argument, 1, is_tail}, frame);
  }
  return head;
}

OmObject* eval_closure_function_application(OmObject* closure, Application application,
                                            Frame frame) {
  // Each step of apply_in_turn comes back with one argument, so this goes no deeper than one round
  // for each closure. Below, the argument is evaluated before the count is checked, so its effects
  // come first.
  if (application.count > 1) return apply_in_turn(closure, closure, application, frame);
  OmObject* argument = application.count == 0 ? nullptr : evaluate(*application.arguments, frame);
  check_function_argument_size(application.count, get_om_function_parameter_size(closure));
  return enter_closure(closure, argument, application.is_tail, frame);
}

OmObject* create_om_list_lambda_expression(OmObject* parameter, OmObject* body) {
  return list_of(get_lambda_symbol_object(), parameter, body);
}

OmObject* create_om_list_function_application(OmObject* head, const Vector* arguments) {
  ListBuilder list;
  for (OmObject* argument : elements_of(arguments)) append_element(&list, argument);
  return create_om_list(head, finish_list(&list));
}

// The form (lambda G1 ... (lambda Gn (symbol G1 ... Gn))).
OmObject* create_curried_om_list_closure_function(OmObject* symbol, OmSize parameter_size) {
  OmObject* form =
      create_om_list_function_application(symbol, create_auto_increment_om_symbols(parameter_size));
  // Wrapping goes from the last parameter to the first, which leaves the first outermost: for two,
  // (lambda G2 (symbol G1 G2)) is made before the lambda of G1 goes around it.
  for (OmObject* parameter : elements_of(reverse_om_list(get_tail_om_list(form)))) {
    form = create_om_list_lambda_expression(parameter, form);
  }
  return form;
}

OmObject* apply_to_all_arguments(OmObject* function, Application application, Frame frame) {
  auto apply = [&](OmObject** values, int count) {
    if (is_primitive_om_function(function)) {
      VectorView arguments = view_as_vector(values, count);
      return eval_primitive_function_application(function, count == 0 ? nullptr : &arguments);
    }
    // This has to come before fits_in_frame, since the analysis of the body is what raises the
    // code's frame size to the slots it needs.
    const Code& code = get_user_function_code(get_om_function_user_function(function));
    if (!application.is_tail || !fits_in_frame(code, frame)) {
      return run_with_values(code, values, count);
    }
    copy_values(frame, values, count);
    return jump_to(code.entry);
  };
  return with_values<ANY_COUNT>(application.arguments, application.count, frame, apply);
}

OmObject* eval_symbol_function_application(OmObject* symbol, Application application, Frame frame) {
  OmObject* function = get_om_symbol_function(symbol);
  if (is_null(function)) {
    throw_om_exception({"Function ", get_om_symbol_text(symbol), " is undefined"});
  }
  OmSize parameter_size = get_om_function_parameter_size(function);
  // With the right count the function is called at once. A function of two given one argument
  // yields a closure that waits for the second; given three, the curried closure takes two, and
  // the third is applied to the result.
  if (application.count == parameter_size) {
    return apply_to_all_arguments(function, application, frame);
  }
  if (parameter_size == 0) {
    OmObject* call = list_of(get_head_om_list(application.form));
    // The result has still to be applied to the arguments, so this call is no tail call. The scope
    // may be null because apply_to_all_arguments reads only the arguments, their count and the
    // tail flag.
    OmObject* result = apply_to_all_arguments(function, {call, nullptr, nullptr, 0, false}, frame);
    return apply_in_turn(result, call, application, frame);
  }
  OmObject* curried =
      eval_om_object(create_curried_om_list_closure_function(symbol, parameter_size),
                     get_global_function_environment(), get_global_variable_environment());
  return apply_in_turn(curried, curried, application, frame);
}

// --- Calls of a symbol: each is linked to the function that it last found in the slot ---

OmObject* link_symbol_call(Node* node, Frame frame);

// Setting another function in the symbol's slot is enough to make this false, so calls need not be
// told of a redefinition.
OM_INLINE bool is_linked(Call* call) {
  return get_om_symbol_function(get_call_symbol(call)) == get_call_function(call);
}

// Out of line, so that what it needs takes no room in the frame that runs the callee, which may
// be the rest of a long proof.
template <int count>
[[gnu::noinline]] void fill_arguments(Call* call, Frame frame, Frame callee) {
#pragma GCC unroll largest_unrolled_count
  // The arguments read the caller's frame and are written to another, so each can go straight to
  // its slot without being held aside.
  for (int index = 0; index < count; index++) {
    callee[index] = evaluate(get_arguments(call)[index], frame);
  }
}

template <int count>
OmObject* eval_user_call(Node* node, Frame frame) {
  auto* call = static_cast<Call*>(node);
  if (!is_linked(call)) [[unlikely]] {
    return link_symbol_call(node, frame);
  }
  return run_in_new_frame(get_om_function_user_function(get_call_function(call))->code,
                          [&](Frame callee) { fill_arguments<count>(call, frame, callee); });
}

// Lets the caller's future frames hold the callee too, unless that would make them wasteful.
void make_room_for(const Code& callee, Code* caller) {
  constexpr std::intptr_t largest_shared_frame = 32;
  // A callee of 10 slots raises a caller of 4 to 10, while one of 33 leaves it at 4.
  if (callee.frame_size <= largest_shared_frame) {
    caller->frame_size = std::max(caller->frame_size, callee.frame_size);
  }
}

template <int count>
OmObject* eval_user_tail_call(Node* node, Frame frame) {
  auto* call = static_cast<Call*>(node);
  if (!is_linked(call)) [[unlikely]] {
    return link_symbol_call(node, frame);
  }
  const Code& code = get_om_function_user_function(get_call_function(call))->code;
  if (!fits_in_frame(code, frame)) [[unlikely]] {
    // The running frame keeps its size, so this call still takes a new one. The executor stays as
    // it is, and a later frame of the caller may have the room.
    make_room_for(code, call->code);
    return eval_user_call<count>(node, frame);
  }
  // All values are made before the first slot is overwritten. With X and Y in slots 0 and 1, a
  // tail call (f Y X) would lose X if Y were written to slot 0 at once.
  return with_values<count>(get_arguments(call), count, frame, [&](OmObject** values, int) {
    copy_values(frame, values, count);
    return jump_to(code.entry);
  });
}

template <int count>
OmObject* eval_direct_call(Node* node, Frame frame) {
  auto* call = static_cast<Call*>(node);
  if (!is_linked(call)) [[unlikely]] {
    return link_symbol_call(node, frame);
  }
  DirectFunction* function =
      get_om_function_primitive_function(get_call_function(call))->direct_function;
  return with_values<count>(get_arguments(call), count, frame, [&](OmObject** values, int) {
    return call_direct_function(function, values, std::make_index_sequence<count>{});
  });
}

template <int count>
OmObject* eval_direct_last_call(Node* node, Frame frame) {
  // Where the frame may not be left, the native function is called from inside it as usual.
  // Otherwise the call is only recorded, and made once the frame is gone.
  if (!may_leave_frame(frame)) return eval_direct_call<count>(node, frame);
  auto* call = static_cast<Call*>(node);
  if (!is_linked(call)) [[unlikely]] {
    return link_symbol_call(node, frame);
  }
  // The arguments may run code that leaves a frame of its own, so they are all made first.
  return with_values<count>(get_arguments(call), count, frame, [&](OmObject** values, int) {
    // The record has room for one pending call, so a second must not be written over one that has
    // not been made.
    OM_ASSERT(is_call_after_frame_empty());
    call_after_frame.make = make_call_after_frame<count>;
    call_after_frame.function =
        get_om_function_primitive_function(get_call_function(call))->direct_function;
    // The record gets its own copy, so it does not depend on the array of values once this
    // function has returned.
    copy_values(call_after_frame.arguments, values, count);
    // This is a mark and not a value: whoever ran the frame must notice it and make the recorded
    // call, as make_call_after_frame_if_left does for a lending `let`.
    return frame_left;
  });
}

OmObject* link_symbol_call(Node* node, Frame frame) {
  auto* call = static_cast<Call*>(node);
  OmObject* function = get_om_symbol_function(get_call_symbol(call));
  // The stored function and executor are left alone here, so the slot is looked at afresh on the
  // next run, and a function defined later with a fitting count is linked then.
  if (is_null(function) || get_om_function_parameter_size(function) != call->count) {
    return eval_symbol_call(node, frame);
  }
  bool is_user = is_user_om_function(function);
  // The user executors read the function's code directly, so its body must have been analysed
  // before one of them is chosen.
  if (is_user) get_user_function_code(get_om_function_user_function(function));
  set_call_function(call, function);
  call->eval = choose_by_count(call->count, [&]<int count>() -> Executor* {
    if constexpr (count != ANY_COUNT) {
      if (is_user) return call->is_tail ? eval_user_tail_call<count> : eval_user_call<count>;
      if (get_om_function_primitive_function(function)->direct_function != nullptr) {
        return call->is_last ? eval_direct_last_call<count> : eval_direct_call<count>;
      }
    }
    // Counts without an executor of their own end here, as do primitives without a direct
    // function. No link is needed, since the general rules look the function up on every run.
    return eval_symbol_call;
  });
  // No argument has been evaluated yet, so running the node from its start repeats no effects.
  return continue_with(node, frame);
}

// --- Calls of a value ---

[[gnu::noinline]] OmObject* apply_head_value(OmObject* head, Call* call, Frame frame) {
  return apply_value(head, get_application(call), frame);
}

OmObject* eval_value_call(Node* node, Frame frame) {
  auto* call = static_cast<Call*>(node);
  return apply_head_value(evaluate(get_call_head(call), frame), call, frame);
}

template <int count, bool is_tail>
OmObject* eval_closure_call(Node* node, Frame frame) {
  auto* call = static_cast<Call*>(node);
  OmObject* head = evaluate(get_call_head(call), frame);
  // The general rules get the head's value, not its node, so the head is evaluated once on either
  // path.
  if (!is_closure_taking(head, count)) [[unlikely]] {
    return apply_head_value(head, call, frame);
  }
  OmObject* argument = count == 0 ? nullptr : evaluate(get_arguments(call)[0], frame);
  return enter_closure(head, argument, is_tail, frame);
}

}  // namespace

OmObject* apply_value(OmObject* head, Application application, Frame frame) {
  // Curried applications and closures come through here again and again without passing a call
  // node, so the depth is checked here too.
  check_stack_depth();
  if (is_closure_om_function(head)) {
    return eval_closure_function_application(head, application, frame);
  }
  if (!is_om_symbol(head)) {
    throw_om_exception({om_object_to_string(head), " should be a function object in ",
                        om_object_to_string(application.form)});
  }
  if (find_special_form(head) == nullptr) {
    return eval_symbol_function_application(head, application, frame);
  }
  // A special form takes its parts unevaluated, and they may name variables that live only in
  // frame slots. Those are copied into an environment where the form can find them by name.
  return eval_with_head(head, application.form, capture_environment(application.scope, frame));
}

OmObject* eval_symbol_call(Node* node, Frame frame) {
  auto* call = static_cast<Call*>(node);
  return eval_symbol_function_application(get_call_symbol(call), get_application(call), frame);
}

OmObject* apply_to_arguments(OmObject* head, Call* call, Frame frame) {
  if (call->count != 1 || !is_closure_taking(head, 1)) return apply_head_value(head, call, frame);
  return enter_closure(head, evaluate(get_arguments(call)[0], frame), call->is_tail, frame);
}

// Linking waits for the first run, so a call may be analysed before its function is defined.
void prepare_symbol_call(Call* call) { call->eval = link_symbol_call; }

void prepare_value_call(Call* call) {
  constexpr Executor* closure_calls[2][2] = {
      {eval_closure_call<0, false>, eval_closure_call<0, true>},
      {eval_closure_call<1, false>, eval_closure_call<1, true>},
  };
  // The table has rows for no argument and for one: a tail call with one takes
  // closure_calls[1][1]. More arguments have to be applied in turn, and the test keeps such counts
  // from indexing past the table.
  call->eval = call->count > 1 ? eval_value_call : closure_calls[call->count][call->is_tail];
}
