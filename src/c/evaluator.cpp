/*
 * Runs forms and applies functions to values that are already computed. A list is analysed into
 * nodes, which then run in a new frame; other objects are looked up as variables. A function
 * definition is checked, rewritten and stored in its symbol, and later applications find it there.
 * Application goes by the kind of function: closures take their arguments one at a time,
 * primitives get the whole vector, and user functions get it copied into their frame.
 */
#include "c/evaluator.h"

#include <algorithm>

#include "c/analyser.h"
#include "c/choice.h"
#include "c/extension.h"
#include "c/symbol.h"
#include "c/tail_call.h"

namespace {

// Analysis has to finish before the run, since it supplies the entry. The context needs the
// address of the code beforehand, so the entry starts as null. The frame gets no arguments, hence
// the empty function that fills it.
template <typename Analyse>
OmObject* analyse_and_run(Environment* variable_environment, Analyse analyse_form) {
  // Such a form mostly ends in a tail call, for which this leaves room. It also brings recursion
  // through eval, whose every step is slow, to the end of the stack in good time.
  constexpr std::intptr_t least_frame_size = 64;
  Code code{nullptr, least_frame_size};
  code.entry = enter_choices(
      code, analyse_form(Context{&code, create_outermost_scope(variable_environment), 0}));
  return run_in_new_frame(code, [](Frame) {});
}

OmObject* eval_om_list(OmObject* form, Environment* variable_environment) {
  return analyse_and_run(variable_environment,
                         [&](Context context) { return analyse(form, context); });
}

void check_function_user_parameters(const Vector* parameters) {
  for (OmObject* parameter : elements_of(parameters)) {
    if (!is_om_symbol(parameter)) throw_om_exception("Function parameters should be symbols");
  }
}

OmObject* apply_closure_values(OmObject* closure, const Vector* arguments) {
  // Without arguments the loop below would not run the body at all, so this case calls it
  // directly.
  if (count_elements(arguments) == 0) {
    if (!is_closure_taking(closure, 0)) throw_om_exception("Wrong number of arguments");
    return eval_closure_native_or_body(closure, nullptr);
  }
  // Each argument gives the closure for the next one. A closure of two nested parameters applied
  // to 1 and 2 gives a closure after 1 and the value of the body after 2. A third argument raises,
  // unless that value is itself a closure. The kind is tested before the parameter count, because
  // the result of a round can be any object.
  for (OmObject* argument : elements_of(arguments)) {
    if (!is_closure_om_function(closure)) throw_om_exception("Too many arguments to closure");
    if (!is_closure_taking(closure, 1)) throw_om_exception("Closure takes no argument");
    closure = eval_closure_native_or_body(closure, argument);
  }
  return closure;
}

}  // namespace

OmObject* eval_om_object(OmObject* object, Environment*, Environment* variable_environment) {
  vesk_forget_deep_frames();
  if (is_non_empty_om_list(object)) return eval_om_list(object, variable_environment);
  // An object without a binding evaluates to itself, and so does the empty list.
  OmObject* value = lookup_environment(object, variable_environment);
  return is_null(value) ? object : value;
}

OmObject* eval_with_head(OmObject* symbol, OmObject* form, Environment* variable_environment) {
  return analyse_and_run(variable_environment,
                         [&](Context context) { return analyse_with_head(symbol, form, context); });
}

OmObject* eval_defun_expression(OmObject* form) {
  OmObject* name = get_om_list_element(form, 1);
  OmObject* parameter_list = get_om_list_element(form, 2);
  OmObject* written_body = get_om_list_element(form, 3);
  if (!is_om_symbol(name)) throw_om_exception("Function name should be a symbol");
  if (!is_om_list(parameter_list)) throw_om_exception("Function parameters should be a list");
  Vector* parameters = om_list_to_vector(parameter_list);
  check_function_user_parameters(parameters);

  // The rewrite gets the address of the parameter vector and can put another in its place, so the
  // function takes its parameters only after this call.
  OmObject* body = optimize_tail_call(name, &parameters, count_elements(parameters), written_body);
  UserFunction* function = get_om_function_user_function(create_user_om_function());
  // A different body object means that the tail call was rewritten. This has to be decided before
  // calls are merged below, since merging can also give a new list and would make a plain function
  // look like a loop.
  function->is_rewritten_loop = body != written_body;
  set_user_function_parameters(function, parameters);
  set_user_function_body(function, optimize_multiple_function_calls(body));
  // Comes last, so an error in the steps above leaves the symbol with the function it had.
  set_om_symbol_function(name, function);
  return name;
}

OmObject* eval_primitive_function_application(OmObject* function, Vector* arguments) {
  NativeFunction* native =
      get_primitive_function_native_function(get_om_function_primitive_function(function));
  return native(function, arguments, get_global_function_environment(),
                get_global_variable_environment());
}

OmObject* eval_user_function_application(OmObject* function, Vector* arguments) {
  // The arguments fill the frame from its first slot. Nothing here compares their number with the
  // parameters.
  return run_in_new_frame(get_user_function_code(get_om_function_user_function(function)),
                          [&](Frame frame) { std::ranges::copy(elements_of(arguments), frame); });
}

OmObject* apply_om_function_values(OmObject* function_object, Vector* arguments) {
  check_stack_depth();
  if (is_closure_om_function(function_object)) {
    return apply_closure_values(function_object, arguments);
  }
  if (is_primitive_om_function(function_object)) {
    return eval_primitive_function_application(function_object, arguments);
  }
  if (!is_user_om_function(function_object)) throw_om_exception("Object is not callable");
  // Only user functions have their count checked here. Closures check theirs argument by argument,
  // and a primitive gets the vector as it is.
  check_function_argument_size(count_elements(arguments),
                               get_om_function_parameter_size(function_object));
  return eval_user_function_application(function_object, arguments);
}

OmObject* apply_om_symbol_values(OmObject* function_symbol_object, Vector* arguments) {
  if (OmObject* function = get_om_symbol_function(function_symbol_object)) {
    return apply_om_function_values(function, arguments);
  }
  constexpr std::string_view opening = "Function is undefined: ";
  constexpr std::size_t longest_message = 511;
  // The opening has 23 characters, which leaves 488 for the name. A longer name is cut there.
  throw_om_exception(
      {opening,
       get_om_symbol_text(function_symbol_object).substr(0, longest_message - opening.size())});
}
