#include "c/in_place.h"

#include <algorithm>
#include <bit>

#include "c/application.h"
#include "c/auxiliary.h"
#include "c/extension.h"
#include "c/primitive.h"
#include "c/special_form.h"
#include "c/thaw.h"

namespace {

// --- Selectors: chains of hd and tl on a variable, which is what patterns compile to ---

OmObject* eval_selector(Node* node, Frame frame) { return follow_path(node, frame); }

// The number of steps that the call takes from its last argument; 0 when it is no selector.
OmInteger count_steps(Call* call) {
  OmObject* symbol = get_call_symbol(call);
  if (symbol == name_of<om_hd> || symbol == name_of<om_tl>) return call->count == 1 ? 1 : 0;
  if (symbol != name_of<om_nth_hd> && symbol != name_of<om_nth_tl>) return 0;
  OmObject* depth = get_om_list_element(call->form, 1);
  return call->count == 2 && is_small_integer(depth) ? get_small_integer(depth) : 0;
}

bool prepare_selector(Call* call) {
  OmInteger steps = count_steps(call);
  if (steps <= 0 || !are_selectors_intact) return false;
  Node* source = get_arguments(call)[call->count - 1];
  if (source->kind != NODE_VARIABLE && source->kind != NODE_SELECTOR) return false;
  std::uint32_t path =
      source->kind == NODE_VARIABLE ? empty_path : static_cast<Call*>(source)->path;
  if (steps > std::countl_zero(path)) return false;
  bool takes_tail =
      get_call_symbol(call) == name_of<om_tl> || get_call_symbol(call) == name_of<om_nth_tl>;
  for (; steps > 0; steps--) {
    // The closing 1 moves up, and stays behind as well if this step is a tl.
    std::uint32_t end = std::bit_floor(path);
    path += takes_tail ? 2 * end : end;
  }
  call->eval = eval_selector;
  call->kind = NODE_SELECTOR;
  call->slot = source->slot;
  call->path = path;
  return true;
}

// --- Operations, with an executor for each combination of the kinds of their operands ---

// Runs `operation` in place of a call of `original`, which is nearly always the same.
// The slot is tested before the operands, as the evaluator reads it. A primitive calls nothing by
// name, so nothing that its operands rebind can change what it does once it has been chosen; a
// kernel function run in place decides again after them (KernelInPlace, compiled_kernel.h).
template <auto original, auto operation, NodeKind... kinds>
struct InPlace {
  OM_INLINE static auto compute(Node* const* operands, Frame frame) {
    OmObject* values[] = {fetch<kinds>(*operands++, frame)...};
    return Operation<operation>::call_with(values);
  }

  static OmObject* eval(Node* node, Frame frame) {
    if (!is_intact<original>) [[unlikely]] {
      return eval_symbol_call(node, frame);
    }
    return to_om_object(compute(get_arguments(static_cast<Call*>(node)), frame));
  }

  static OmObject* eval_as_test(Node* node, Frame frame) {
    if (!is_intact<original>) [[unlikely]] {
      return eval_if_expression(node, frame);
    }
    auto* branch = static_cast<Branch*>(node);
    if (compute(branch->operands, frame)) return continue_with(branch->consequent, frame);
    return continue_with(branch->alternative, frame);
  }

  // Adds the kind of the next operand to `kinds` until they are complete.
  static void prepare(Call* call) {
    if constexpr (sizeof...(kinds) < Operation<operation>::arity) {
      choose_by_kind(get_arguments(call)[sizeof...(kinds)], []<NodeKind kind> {
        return InPlace<original, operation, kinds..., kind>::prepare;
      })(call);
    } else {
      call->eval = eval;
      if constexpr (Operation<operation>::is_predicate) {
        static_assert(Operation<operation>::arity <= std::size(Branch{}.operands));
        set_call_eval_as_test(call, eval_as_test);
        call->kind = NODE_IN_PLACE_UP_TO_TWO;
      }
    }
  }
};

template <auto original, auto operation = original>
bool prepare_operation(Call* call) {
  if (!is_intact_call_of<original>(call)) return false;
  InPlace<original, operation>::prepare(call);
  return true;
}

template <auto... operations>
bool prepare_any_of(Call* call) {
  return (prepare_operation<operations>(call) || ...);
}

bool is_unique_constant(Node* node) {
  return node->kind == NODE_CONSTANT &&
         is_equal_only_to_itself(static_cast<Constant*>(node)->value);
}

bool prepare_identity_test(Call* call) {
  return call->count == 2 &&
         std::any_of(get_arguments(call), get_arguments(call) + 2, is_unique_constant) &&
         prepare_operation<is_om_object_equal, is_same_om_object>(call);
}

// --- What the kernel's not does ---

OM_INLINE bool om_not(OmObject* truth) { return !require_boolean(truth, "if test is not boolean"); }

}  // namespace

void initialize_in_place_primitives() {
  for (OmObject* selector :
       {name_of<om_hd>, name_of<om_tl>, name_of<om_nth_hd>, name_of<om_nth_tl>}) {
    watch_function_slot(selector, &are_selectors_intact);
  }
}

void adopt_kernel_not() { watch_operation<om_not>(get_not_symbol_object()); }

// A kernel function that the slot still holds, and that can run in place.
bool prepare_kernel_in_place(Call* call) {
  PrimitiveFunction* primitive = find_primitive_function(get_call_symbol(call));
  if (is_null(primitive) || primitive->prepare_in_place == nullptr ||
      primitive->parameter_size != call->count) {
    return false;
  }
  primitive->prepare_in_place(call);
  return true;
}

bool prepare_in_place(Call* call, const Context& context) {
  return prepare_selector(call) || prepare_identity_test(call) || prepare_thaw(call, context) ||
         prepare_any_of<om_hd, om_tl, create_om_list, is_non_empty_om_list, is_om_object_equal,
                        add_om_number, subtract_om_number, multiply_om_number, is_om_number_less,
                        is_om_number_greater, is_om_number_less_or_equal,
                        is_om_number_greater_or_equal, is_om_number, is_om_string, is_om_vector,
                        om_get_address, get_variable_value, om_not>(call) ||
         prepare_kernel_in_place(call);
}

void prepare_test_in_place(Branch* branch) {
  if (branch->test->kind != NODE_IN_PLACE_UP_TO_TWO) return;
  auto* test = static_cast<Call*>(branch->test);
  // Only an operation of no more operands is given that kind (InPlace and KernelInPlace).
  OM_ASSERT(test->count <= static_cast<int>(std::size(branch->operands)));
  branch->eval = get_call_eval_as_test(test);
  std::copy_n(get_arguments(test), test->count, branch->operands);
}
