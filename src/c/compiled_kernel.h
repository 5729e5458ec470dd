// What the native kernel is made of. The generator (src/generator) turns each kernel function into
// an operation written in terms of this header, and lists them all in the binding table.
//
// Native code never curries. A function's tail call of itself is a loop; any other cycle of calls
// takes stack.
//
// It also sees every rebinding of a function slot, and yet hardly ever looks at one. Each body is
// compiled twice. The trusting version is entered while no primitive or kernel function has been
// rebound at all, and tests that again only after it has run code that might have changed it. The
// checking version, for the programs that do rebind one, looks at the slot on every call.
#pragma once

#include <span>

#include "c/auxiliary.h"
#include "c/closure.h"
#include "c/evaluator.h"
#include "c/extension.h"
#include "c/in_place.h"
#include "c/primitive.h"
#include "c/shortcut.h"
#include "c/special_form.h"

inline bool is_kernel_intact;

// --- Running in place ---

// Runs a small kernel function within the evaluated code that calls it, while its slot holds it.
// Once the slot has been rebound, the call is made by name again.
//
// The evaluator reads a function's slot before its arguments, so the operands cannot take the call
// from the function that the slot held: the slot is tested before them. Whether that function may
// take its callees on trust is decided after them, since they may have rebound one of those. Then
// its checking version runs instead, which calls each of them by name.
template <auto original, auto operation>
struct KernelInPlace {
  static constexpr int arity = Operation<operation>::arity;

  template <typename... Objects>
  OM_INLINE static OmObject* run(Objects... values) {
    if (!is_kernel_intact) [[unlikely]] {
      return run_checking(values...);
    }
    return to_om_object(operation(values...));
  }

  template <typename... Objects>
  [[gnu::cold, gnu::noinline]] static OmObject* run_checking(Objects... values) {
    return to_om_object(original(values...));
  }

  template <std::size_t... index>
  OM_INLINE static OmObject* run_on(OmObject* const* values, std::index_sequence<index...>) {
    return run(values[index]...);
  }

  OM_INLINE static OmObject* compute(Node* const* operands, Frame frame) {
    OmObject* values[arity + 1];
#pragma GCC unroll largest_unrolled_count
    for (int index = 0; index < arity; index++) values[index] = evaluate(operands[index], frame);
    return run_on(values, std::make_index_sequence<arity>{});
  }

  static OmObject* eval(Node* node, Frame frame) {
    if (!is_intact<original>) [[unlikely]] {
      return call_by_name(node, frame);
    }
    return compute(get_arguments(static_cast<Call*>(node)), frame);
  }

  // When every operand but the last is a variable or a constant, reading them takes no call, and
  // while the last one runs, which may be the rest of a proof, this frame holds their values alone.
  // The operation itself, and the way back to the call by name, go out of line for the same reason.
  static OmObject* eval_simple_then_last(Node* node, Frame frame) {
    if (!is_intact<original>) [[unlikely]] {
      return call_by_name(node, frame);
    }
    Node* const* operands = get_arguments(static_cast<Call*>(node));
    OmObject* values[arity + 1];
#pragma GCC unroll largest_unrolled_count
    for (int index = 0; index < arity - 1; index++) {
      Node* operand = operands[index];
      values[index] = operand->kind == NODE_VARIABLE ? frame[operand->slot]
                                                     : static_cast<Constant*>(operand)->value;
    }
    values[arity - 1] = evaluate(operands[arity - 1], frame);
    return run_apart(values, std::make_index_sequence<arity>{});
  }

  template <std::size_t... index>
  OM_INLINE static OmObject* run_apart(OmObject* const* values, std::index_sequence<index...>) {
    return run_operation_apart(values[index]...);
  }

  template <typename... Objects>
  [[gnu::noinline]] static OmObject* run_operation_apart(Objects... values) {
    return run(values...);
  }

  [[gnu::cold, gnu::noinline]] static OmObject* call_by_name(Node* node, Frame frame) {
    prepare_symbol_call(static_cast<Call*>(node));
    return continue_with(node, frame);
  }

  static bool are_simple_but_last(Call* call) {
    Node* const* operands = get_arguments(call);
    for (int index = 0; index < arity - 1; index++) {
      NodeKind kind = operands[index]->kind;
      if (kind != NODE_VARIABLE && kind != NODE_CONSTANT) return false;
    }
    return true;
  }

  static OmObject* eval_as_test(Node* node, Frame frame) {
    auto* branch = static_cast<Branch*>(node);
    if (!is_intact<original>) [[unlikely]] {
      return eval_if_expression(node, frame);
    }
    if (require_boolean(compute(branch->operands, frame), branch->complaint)) {
      return continue_with(branch->consequent, frame);
    }
    return continue_with(branch->alternative, frame);
  }

  // The value of a `let`, which goes on with the body.
  static OmObject* eval_in_let(Node* node, Frame frame) {
    OM_ASSERT(node->kind == NODE_LET_IN_PLACE);
    auto* let = static_cast<Let*>(node);
    auto* call = static_cast<Call*>(let->value);
    frame[let->slot] =
        is_intact<original> ? compute(get_arguments(call), frame) : call->eval(call, frame);
    return continue_with(let->body, frame);
  }

  static void prepare(Call* call) {
    call->eval = eval;
    call->eval_in_let = eval_in_let;
    // Only an operation of several operands has others to hold while the last one runs.
    if constexpr (arity > 1) {
      if (are_simple_but_last(call)) call->eval = eval_simple_then_last;
    }
    if constexpr (arity <= std::size(Branch{}.operands)) {
      set_call_eval_as_test(call, eval_as_test);
      call->kind = NODE_IN_PLACE_UP_TO_TWO;
    }
  }
};

// --- The binding table ---

struct KernelBinding {
  const char* name;
  OmSize arity;
  NativeFunction* native_function;
  DirectFunction* direct_function;
  bool* is_intact;
  OmObject** symbol;
  bool is_trusted;                    // Whether rebinding it ends the use of the trusting versions.
  InPlacePreparer* prepare_in_place;  // For a function small enough to run in place; or null.
  InPlacePreparer* prepare_continuation;  // For one that confines its continuation; or null.
};

// What the generated table says of a function, each field by its name; the operation gives the
// rest of its binding.
struct KernelBindingRow {
  const char* name;
  NativeFunction* native_function;
  bool is_trusted;
  InPlacePreparer* prepare_in_place = nullptr;
  InPlacePreparer* prepare_continuation = nullptr;
};

template <auto operation>
OM_INLINE KernelBinding create_kernel_binding(const KernelBindingRow& row) {
  return {.name = row.name,
          .arity = Operation<operation>::arity,
          .native_function = row.native_function,
          .direct_function = reinterpret_cast<DirectFunction*>(operation),
          .is_intact = &is_intact<operation>,
          .symbol = &name_of<operation>,
          .is_trusted = row.is_trusted,
          .prepare_in_place = row.prepare_in_place,
          .prepare_continuation = row.prepare_continuation};
}

// These two are generated.
std::span<const KernelBinding> get_kernel_bindings();
void initialize_kernel_constants();

// Puts the native functions into the slots that the kernel files have just filled, and watches the
// slots of the functions that they defined, a list of their names.
void register_compiled_kernel_functions(OmObject* defined);

// --- Constants ---

inline OmObject* compiled_intern_symbol(const char* name) {
  return get_or_create_symbol_by_name_c(name);
}

OM_INLINE OmObject* compiled_int(OmInteger integer) { return create_om_number_l(integer); }

// --- Calls ---

template <typename... Objects>
OM_INLINE OmObject* apply_to(OmObject* apply(OmObject*, Vector*), OmObject* target,
                             Objects... objects) {
  if constexpr (sizeof...(objects) == 0) {
    return apply(target, nullptr);
  } else {
    OmObject* values[] = {objects...};
    VectorView arguments = view_as_vector(values, sizeof...(objects));
    return apply(target, &arguments);
  }
}

// Keeps the compiler from turning the call that gave the result into a jump.
OM_INLINE OmObject* keep_frame(OmObject* result) {
  asm volatile("" : "+r"(result));
  return result;
}

// The slow paths are out of line, so that their vectors take no room in the callers' frames.
template <typename... Objects>
[[gnu::noinline]] OmObject* call_by_name(OmObject* symbol, Objects... objects) {
  return apply_to(apply_om_symbol_values, symbol, objects...);
}

template <auto operation, typename... Objects>
[[gnu::noinline, gnu::cold]] OmObject* call_through_slot(Objects... objects) {
  if (is_intact<operation>) return to_om_object(operation(objects...));
  return call_by_name(name_of<operation>, objects...);
}

template <typename... Objects>
[[gnu::noinline, gnu::cold]] OmObject* call_any_value(OmObject* function, Objects... objects) {
  return apply_to(apply_om_function_values, function, objects...);
}

enum SlotCheck { CHECK_NOTHING, CHECK_KERNEL, CHECK_SLOT };

template <SlotCheck check>
OM_INLINE bool is_trusted() {
  return check == CHECK_NOTHING || (check == CHECK_KERNEL && is_kernel_intact);
}

// A call of the name that `original` was installed under. `operation` gives the same for these
// arguments as long as nothing has been rebound. Each round of a loop of native code makes a call
// or a test, so both check the round.
template <SlotCheck check, auto original, auto operation, typename... Objects>
OM_INLINE OmObject* call(Objects... objects) {
  check_loop_round();
  if (!is_trusted<check>()) return call_through_slot<original>(objects...);
  return to_om_object(operation(objects...));
}

// The same, made out of line, so that the code of the callee takes no room in the caller's frame.
template <SlotCheck check, auto original, auto operation, typename... Objects>
[[gnu::noinline]] OmObject* call_apart(Objects... objects) {
  return call<check, original, operation>(objects...);
}

// The same as a test, which raises the complaint if it gives no boolean.
template <SlotCheck check, auto original, auto operation, typename... Objects>
OM_INLINE bool holds(const char* complaint, Objects... objects) {
  check_loop_round();
  if (!is_trusted<check>()) {
    return require_boolean(call_through_slot<original>(objects...), complaint);
  }
  if constexpr (Operation<operation>::is_predicate) {
    return operation(objects...);
  } else {
    return require_boolean(operation(objects...), complaint);
  }
}

// A call whose result the caller drops, of a kernel function that may give an indexed list. The
// lists that it hands out on the way can then stay withheld (c/indexed_list.h). An error leaves by
// a jump, so the call runs under a trap, which restores the state before the error goes on.
template <typename Call>
[[gnu::noinline]] void drop_result(Call call) {
  bool outer = begin_dropped_results();
  Outcome outcome = run_trapped(call);
  restore_dropped_results(outer);
  if (is_null(outcome.value)) throw_om_exception(get_om_exception_error_message(outcome.exception));
}

// A closure of the one argument or none is entered straight away, with nothing kept here.
template <typename... Objects>
OM_INLINE OmObject* call_value(OmObject* function, Objects... objects) {
  if constexpr (sizeof...(objects) == 0) {
    if (is_closure_taking(function, 0)) {
      if (is_frame_continuation(function)) return run_frame_continuation_here(function);
      return eval_closure_native_or_body(function, nullptr);
    }
  } else if constexpr (sizeof...(objects) == 1) {
    if (is_closure_taking(function, 1)) return eval_closure_native_or_body(function, objects...);
  }
  return call_any_value(function, objects...);
}

// --- Continuations ---

// Runs a kernel function that confines its continuation, keeping that in the frame of the evaluated
// code that calls it (closure.h). As in KernelInPlace, its slot is tested before the operands and
// the trust after them. Once its slot has been rebound, the call is by name again; once the
// operands find anything else rebound, its checking version runs, with the closure that the freeze
// makes.
template <auto original, auto operation>
struct ContinuingInPlace {
  static constexpr int arity = Operation<operation>::arity;

  static OmObject* eval(Node* node, Frame frame) {
    if (!is_intact<original>) [[unlikely]] {
      return call_by_name(node, frame);
    }
    auto* call = static_cast<Call*>(node);
    Node* const* operands = get_arguments(call);
    OmObject* values[arity];
#pragma GCC unroll largest_unrolled_count
    for (int index = 0; index < arity - 1; index++)
      values[index] = evaluate(operands[index], frame);
    if (!is_kernel_intact) [[unlikely]] {
      values[arity - 1] = evaluate(operands[arity - 1], frame);
      return run_checking(values, std::make_index_sequence<arity>{});
    }
    check_stack_depth();
    values[arity - 1] = keep_in_frame(get_call_continuation(call), frame);
    if constexpr (checks_assumptions) return call_and_spend(values);
    // Nothing here is needed once the call is made, which may be the rest of a proof.
    return to_om_object(Operation<operation>::call_with(values));
  }

  // The debug build's call, after which the record may not run.
  [[gnu::noinline]] static OmObject* call_and_spend(OmObject* const* values) {
    OmObject* result = to_om_object(Operation<operation>::call_with(values));
    spend_kept_continuation(values[arity - 1]);
    return result;
  }

  template <std::size_t... index>
  [[gnu::cold, gnu::noinline]] static OmObject* run_checking(OmObject* const* values,
                                                             std::index_sequence<index...>) {
    return to_om_object(original(values[index]...));
  }

  [[gnu::cold, gnu::noinline]] static OmObject* call_by_name(Node* node, Frame frame) {
    prepare_symbol_call(static_cast<Call*>(node));
    return continue_with(node, frame);
  }

  static void prepare(Call* call) { call->eval = eval; }
};

// --- Closures ---

template <typename... Objects>
OM_INLINE OmObject* create_compiled_closure(Lambda* lambda, Objects... captures) {
  OmObject* closure = create_closure_om_function(lambda, sizeof...(captures));
  [[maybe_unused]] OmObject** slot = get_om_closure_captures(closure);
  ((*slot++ = captures), ...);
  return closure;
}
