// The three kinds of function object. Primitives and user functions live in the function slots of
// symbols; only closures are ever values.
#pragma once

#include "c/exception.h"
#include "c/om.h"
#include "c/symbol.h"
#include "c/vector.h"

struct Environment;
struct Call;
struct Node;
struct Scope;

enum OmFunctionType : std::uint32_t {
  OM_FUNCTION_TYPE_PRIMITIVE_FUNCTION,
  OM_FUNCTION_TYPE_USER_FUNCTION,
  OM_FUNCTION_TYPE_CLOSURE,
};

struct Function : OmObject {
  OmFunctionType function_type;
};

OM_RECORD_KIND(Function, function, OM_TYPE_FUNCTION)
OM_FIELD_ACCESSORS(Function, function, function_type)

template <typename Record>
OM_INLINE Record* create_function(OmFunctionType kind, std::size_t extra_size = 0) {
  auto* function = create_om_object<Record>(OM_TYPE_FUNCTION, extra_size);
  set_function_function_type(function, kind);
  return function;
}

// Defines is_KIND on a record, is_SHORT_om_function on an object, and get_om_function_KIND.
#define OM_FUNCTION_KIND(Record, kind, short, type)                   \
  OM_INLINE bool is_##kind(const Function* function) {                \
    return get_function_function_type(function) == type;              \
  }                                                                   \
  OM_INLINE bool is_##short##_om_function(OmObject* object) {         \
    return is_om_function(object) && is_##kind(get_function(object)); \
  }                                                                   \
  OM_INLINE Record* get_om_function_##kind(OmObject* object) {        \
    return static_cast<Record*>(object);                              \
  }

// --- Primitives and native kernel functions ---

// `arguments` belongs to the caller, and is null when there are none.
using NativeFunction = OmObject*(OmObject* function_object, Vector* arguments,
                                 Environment* function_environment,
                                 Environment* variable_environment);

// Stands for a function of parameter_size objects. Callers cast it to its real type.
using DirectFunction = void();

// Gives a call of the function the executor that runs it in place.
using InPlacePreparer = void(Call* call);

struct PrimitiveFunction : Function {
  OmSize parameter_size;
  NativeFunction* native_function;
  DirectFunction* direct_function;    // The same code without the vector; optional.
  InPlacePreparer* prepare_in_place;  // For a kernel function that can run in place; optional.
  // For a kernel function that can run its frozen last argument in the caller's frame; optional.
  InPlacePreparer* prepare_continuation;
};

OM_FUNCTION_KIND(PrimitiveFunction, primitive_function, primitive,
                 OM_FUNCTION_TYPE_PRIMITIVE_FUNCTION)
OM_FIELD_ACCESSORS(PrimitiveFunction, primitive_function, parameter_size)
OM_FIELD_ACCESSORS(PrimitiveFunction, primitive_function, native_function)

inline PrimitiveFunction* create_primitive_function() {
  return create_function<PrimitiveFunction>(OM_FUNCTION_TYPE_PRIMITIVE_FUNCTION);
}

inline OmObject* create_primitive_om_function(OmSize parameter_size,
                                              NativeFunction* native_function,
                                              DirectFunction* direct_function = nullptr) {
  PrimitiveFunction* function = create_primitive_function();
  set_primitive_function_parameter_size(function, parameter_size);
  set_primitive_function_native_function(function, native_function);
  function->direct_function = direct_function;
  function->prepare_in_place = nullptr;
  function->prepare_continuation = nullptr;
  return function;
}

// The primitive or native kernel function that the symbol's function slot holds, or null.
OM_INLINE PrimitiveFunction* find_primitive_function(OmObject* symbol) {
  OmObject* function = get_om_symbol_function(symbol);
  if (is_null(function) || !is_primitive_om_function(function)) return nullptr;
  return get_om_function_primitive_function(function);
}

OM_INLINE void check_function_argument_size(OmSize argument_count, OmSize parameter_count) {
  if (argument_count != parameter_count) throw_om_exception(argument_count_message);
}

OM_INLINE OmObject** get_om_function_arguments_with_count_check(OmObject* function_object,
                                                                Vector* arguments) {
  PrimitiveFunction* function = get_om_function_primitive_function(function_object);
  check_function_argument_size(count_elements(arguments),
                               get_primitive_function_parameter_size(function));
  return is_null(arguments) ? nullptr : get_vector_objects(arguments);
}

// --- User functions ---

// A body as the evaluator runs it (node.h). `entry` is null until the first call.
struct Code {
  Node* entry;
  std::intptr_t frame_size;
  bool makes_choices = false;  // And so is entered through a node that counts the run (choice.h).
};

struct UserFunction : Function {
  Code code;
  Vector* parameters;  // Null when there are none.
  OmObject* body;
  bool is_rewritten_loop;  // The body is a c.loop that defun made, not one that was written.
};

OM_FUNCTION_KIND(UserFunction, user_function, user, OM_FUNCTION_TYPE_USER_FUNCTION)
OM_FIELD_ACCESSORS(UserFunction, user_function, parameters)
OM_FIELD_ACCESSORS(UserFunction, user_function, body)

inline UserFunction* create_user_function() {
  return create_function<UserFunction>(OM_FUNCTION_TYPE_USER_FUNCTION);
}
inline OmObject* create_user_om_function() { return create_user_function(); }

// --- Closures ---

// `argument` is null for a frozen expression.
using ClosureFunction = OmObject*(OmObject* closure, OmObject* argument);

// What all the closures made by one `lambda` or `freeze` have in common.
struct Lambda {
  ClosureFunction* native_function;  // Compiled code, or the way into the evaluator.
  int parameter_size;                // 1, or 0 for a frozen expression.
  int capture_size;

  // For compiled code: the parameter and the body, printed when the kernel was built.
  const char* printed_form = nullptr;

  // For evaluated code.
  Code code{};
  int chain_size = 0;  // Its own parameter and those of the lambdas directly inside it.
  Code chain_code{};   // The innermost body, for a call that supplies them all.
  OmObject* parameter = nullptr;
  OmObject* body = nullptr;
  OmObject* inner_body = nullptr;  // What the code runs, when the analyser has put it in for body.
  const Scope* scope = nullptr;
};

// Copies of the variables that the body uses follow the record.
struct Closure : Function {
  Lambda* lambda;
};

OM_FUNCTION_KIND(Closure, closure, closure, OM_FUNCTION_TYPE_CLOSURE)

inline OmObject* get_closure_parameter(const Closure* closure) {
  return closure->lambda->parameter;
}
inline OmObject* get_closure_body(const Closure* closure) { return closure->lambda->body; }

OM_INLINE ClosureFunction* get_closure_native_function(const Closure* closure) {
  return closure->lambda->native_function;
}

OM_INLINE Lambda* get_om_closure_lambda(OmObject* closure) {
  return get_om_function_closure(closure)->lambda;
}

OM_INLINE OmObject** get_om_closure_captures(OmObject* closure) {
  return get_trailing<OmObject*>(get_om_function_closure(closure));
}

OM_INLINE Closure* create_closure(int capture_size) {
  return create_function<Closure>(OM_FUNCTION_TYPE_CLOSURE, capture_size * sizeof(OmObject*));
}

// The caller fills in the captures.
OM_INLINE OmObject* create_closure_om_function(Lambda* lambda, int capture_size) {
  Closure* closure = create_closure(capture_size);
  closure->lambda = lambda;
  return closure;
}

OM_INLINE bool is_closure_taking(OmObject* object, int parameter_size) {
  return is_closure_om_function(object) &&
         get_om_closure_lambda(object)->parameter_size == parameter_size;
}

// The caller has checked that the closure takes this argument.
OM_INLINE OmObject* eval_closure_native_or_body(OmObject* closure, OmObject* argument) {
  return get_closure_native_function(get_om_function_closure(closure))(closure, argument);
}

// --- Any kind ---

inline OmSize get_om_function_parameter_size(OmObject* function) {
  if (is_closure_om_function(function)) return get_om_closure_lambda(function)->parameter_size;
  if (is_user_om_function(function)) {
    return count_elements(get_user_function_parameters(get_om_function_user_function(function)));
  }
  return get_primitive_function_parameter_size(get_om_function_primitive_function(function));
}
