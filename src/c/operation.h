// An operation is a plain C++ function from objects to an object or a truth value. Primitives and
// native kernel functions are written as operations, and this header makes function objects of
// them.
//
// Calls go by name: a program may rebind any function slot, and every caller must see it. So a
// caller that wants to run an operation in place tests is_intact<operation> first.
#pragma once

#include <utility>

#include "c/boolean.h"
#include "c/function.h"
#include "c/symbol.h"

// Whether the function slot of name_of<operation> still holds the operation.
template <auto operation>
inline bool is_intact;

template <auto operation>
inline OmObject* name_of;

template <auto operation>
struct Operation;

template <typename Result, typename... Parameters, Result (*operation)(Parameters...)>
struct Operation<operation> {
  static constexpr OmSize arity = sizeof...(Parameters);
  static constexpr bool is_predicate = std::is_same_v<Result, bool>;

  static OmObject* call_directly(Parameters... arguments) {
    return to_om_object(operation(arguments...));
  }

  OM_INLINE static Result call_with(OmObject* const* arguments) {
    return call_with(arguments, std::index_sequence_for<Parameters...>{});
  }

  template <std::size_t... index>
  OM_INLINE static Result call_with([[maybe_unused]] OmObject* const* arguments,
                                    std::index_sequence<index...>) {
    return operation(arguments[index]...);
  }
};

// Defines `native` as the NativeFunction that checks the count and runs the operation.
#define OM_DEFINE_NATIVE_FUNCTION(native, operation)                                           \
  OmObject* native(OmObject* function_object, Vector* arguments, Environment*, Environment*) { \
    return to_om_object(Operation<operation>::call_with(                                       \
        get_om_function_arguments_with_count_check(function_object, arguments)));              \
  }

// Declares that whatever the symbol's function slot holds now does what the operation does.
template <auto operation>
void watch_operation(OmObject* symbol) {
  name_of<operation> = symbol;
  watch_function_slot(symbol, &is_intact<operation>);
}

template <auto operation>
void install_operation(OmObject* symbol, NativeFunction* native) {
  auto* direct = reinterpret_cast<DirectFunction*>(Operation<operation>::call_directly);
  set_om_symbol_function(symbol,
                         create_primitive_om_function(Operation<operation>::arity, native, direct));
  watch_operation<operation>(symbol);
}

// For a table row X(spelled, "name", operation): defines primitive_function_SPELLED and
// register_primitive_om_function_SPELLED. OM_REGISTER_PRIMITIVE calls the latter.
#define OM_DEFINE_PRIMITIVE(spelled, name, operation)                  \
  OM_DEFINE_NATIVE_FUNCTION(primitive_function_##spelled, operation)   \
  void register_primitive_om_function_##spelled() {                    \
    install_operation<operation>(get_or_create_symbol_by_name_c(name), \
                                 primitive_function_##spelled);        \
  }

#define OM_REGISTER_PRIMITIVE(spelled, name, operation) register_primitive_om_function_##spelled();
