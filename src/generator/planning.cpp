// What can be left out of the native code: checks of function slots, checks of the stack, frames
// and calls. Each decision rests on what the functions that a function calls can do.
#include <algorithm>
#include <set>
#include <utility>

#include "generator/kernel.h"

namespace {

// Repeats `update` over the functions until it reports no more changes.
template <typename Update>
void settle(Kernel& kernel, Update update) {
  for (bool has_changed = true; std::exchange(has_changed, false);) {
    for (KernelFunction& function : kernel.functions) has_changed |= update(function);
  }
}

// The function that a function's trusting version runs in its place, if it has one.
const KernelFunction* find_stand_in(const Kernel& kernel, const KernelFunction& function) {
  if (!is_stood_in_for(function.name)) return nullptr;
  auto stand_in = std::ranges::find(kernel.functions, find_shortcut(function.name)->code,
                                    &KernelFunction::name);
  return stand_in == kernel.functions.end() ? nullptr : &*stand_in;
}

// --- Trust: where nothing can have been rebound since the function was entered ---

bool can_run_other_code(const Kernel& kernel, const Expression& call) {
  return call.kind == EXPRESSION_NAMED_CALL || call.kind == EXPRESSION_VALUE_CALL ||
         (call.kind == EXPRESSION_PRIMITIVE_CALL &&
          (call.code == "om_eval" || call.code == "om_call_by_name")) ||
         (call.kind == EXPRESSION_KERNEL_CALL && !kernel.functions[call.number].keeps_trust);
}

// Marks the calls of the expression, given the trust before it, and gives the trust after it.
bool mark_trust(const Kernel& kernel, Expression& expression, bool is_trusted) {
  std::vector<Expression>& parts = expression.parts;
  if (expression.kind == EXPRESSION_TRAP) {
    mark_trust(kernel, parts[0], is_trusted);
    return mark_trust(kernel, parts[1], false);
  }
  if (expression.kind == EXPRESSION_IF || expression.kind == EXPRESSION_COND) {
    bool after_results = true;
    for (std::size_t index = 0; index < parts.size(); index++) {
      bool is_test = index % 2 == 0 && index + 1 < parts.size();
      bool after = mark_trust(kernel, parts[index], is_trusted);
      (is_test ? is_trusted : after_results) &= after;
    }
    return after_results && is_trusted;
  }
  expression.is_trusted = is_trusted;
  for (Expression& part : parts) {
    expression.is_trusted &= mark_trust(kernel, part, expression.is_trusted);
  }
  // Building a message may run a print hook, but nothing comes after the error.
  if (expression.code == "om_simple_error") return is_trusted;
  return expression.is_trusted && !can_run_other_code(kernel, expression);
}

void plan_trust(Kernel& kernel) {
  settle(kernel, [&](KernelFunction& function) {
    for (KernelClosure& closure : function.closures) mark_trust(kernel, closure.body, true);
    bool keeps_trust = mark_trust(kernel, function.body, true);
    // Its trusting version runs the stand-in alone, so it keeps what the stand-in keeps.
    if (is_stood_in_for(function.name)) {
      const KernelFunction* stand_in = find_stand_in(kernel, function);
      keeps_trust = stand_in != nullptr && stand_in->keeps_trust;
    }
    return std::exchange(function.keeps_trust, keeps_trust) != keeps_trust;
  });
}

// --- Cycles of calls ---

struct CallSite {
  Expression* call;
  bool is_tail;
};

// For each function, its calls of kernel functions, but for the tail calls that are its own loop.
using CallGraph = std::vector<std::vector<CallSite>>;

void collect_calls(CallGraph& graph, int row, Expression& expression, bool is_tail) {
  if (expression.kind == EXPRESSION_KERNEL_CALL && !(is_tail && expression.number == row)) {
    graph[row].push_back({&expression, is_tail});
  }
  for (std::size_t index = 0; index < expression.parts.size(); index++) {
    collect_calls(graph, row, expression.parts[index], is_tail && is_tail_part(expression, index));
  }
}

bool leads_to(const CallGraph& graph, CallSite site, int row, bool by_tail_calls,
              std::set<int>& seen) {
  if (by_tail_calls && !site.is_tail) return false;
  if (site.call->number == row) return true;
  return seen.insert(site.call->number).second &&
         std::ranges::any_of(graph[site.call->number], [&](CallSite next) {
           return leads_to(graph, next, row, by_tail_calls, seen);
         });
}

// Every cycle of calls must take stack and check it: that is what ends the walk of a cyclic term in
// "Stack overflow" and not in a hang. Any other tail call may give up its caller's frame.
void plan_stack_use(Kernel& kernel) {
  CallGraph graph(kernel.functions.size());
  for (int row = 0; row < std::ssize(graph); row++) {
    collect_calls(graph, row, kernel.functions[row].body, true);
  }
  for (int row = 0; row < std::ssize(graph); row++) {
    for (CallSite site : graph[row]) {
      std::set<int> seen, seen_by_tail_calls;
      kernel.functions[row].is_recursive |= leads_to(graph, site, row, false, seen);
      site.call->keeps_frame = leads_to(graph, site, row, true, seen_by_tail_calls);
    }
  }
}

// --- Inlining ---

// A function is copied into its callers when it is small and calls only such functions, which rules
// out recursion.
void plan_inlining(Kernel& kernel) {
  constexpr int largest_inline_size = 16;
  auto prevents_inlining = [&](const Expression& expression) {
    return expression.kind == EXPRESSION_CLOSURE || expression.kind == EXPRESSION_TRAP ||
           (expression.kind == EXPRESSION_KERNEL_CALL &&
            !kernel.functions[expression.number].is_inline);
  };
  settle(kernel, [&](KernelFunction& function) {
    bool is_inline = count_expressions(function.body) <= largest_inline_size &&
                     !contains(function.body, prevents_inlining) && !is_stood_in_for(function.name);
    return std::exchange(function.is_inline, is_inline) != is_inline;
  });
}

// --- Continuations: the frozen rest of a proof, when the callee only thaws it or hands it on ---
//
// The rule that a function must keep to confine its continuation is written beside
// ContinuationLambda, in c/closure.h. These functions check it.

// Whether the variable, as this argument of the call, is thawed by the kernel's thaw or handed on
// as the last argument of a function that confines it, where nothing can have been rebound since
// the function was entered (the call is trusted).
bool is_confined_use(const Kernel& kernel, const Expression& call, std::size_t index) {
  if (call.kind != EXPRESSION_KERNEL_CALL || !call.is_trusted) return false;
  const KernelFunction& callee = kernel.functions[call.number];
  if (callee.name == "thaw") return true;
  // The trusting version of a function that is stood in for runs the stand-in alone.
  const KernelFunction* runs =
      is_stood_in_for(callee.name) ? find_stand_in(kernel, callee) : &callee;
  return index + 1 == call.parts.size() && runs != nullptr && runs->confines_continuation;
}

// The most uses of the variable on any path through the expression, or a number above one for a
// use that lets it out.
int count_uses(const Kernel& kernel, const Expression& expression, int variable) {
  constexpr int escapes = 2;
  if (expression.kind == EXPRESSION_VARIABLE) return expression.number == variable ? escapes : 0;
  const std::vector<Expression>& parts = expression.parts;
  std::vector<int> uses;
  for (std::size_t index = 0; index < parts.size(); index++) {
    bool is_the_variable =
        parts[index].kind == EXPRESSION_VARIABLE && parts[index].number == variable;
    uses.push_back(is_the_variable ? (is_confined_use(kernel, expression, index) ? 1 : escapes)
                                   : count_uses(kernel, parts[index], variable));
  }
  if (expression.kind == EXPRESSION_IF) return uses[0] + std::max(uses[1], uses[2]);
  if (expression.kind == EXPRESSION_COND) {
    // Each result follows every test before it; the last path fails every test.
    int tests = 0, most = 0;
    for (std::size_t index = 0; index + 1 < uses.size(); index += 2) {
      tests += uses[index];
      most = std::max(most, tests + uses[index + 1]);
    }
    return std::max(most, tests);
  }
  int total = 0;
  for (int count : uses) total += count;
  return total;
}

// Only the trusting version is given a kept continuation. Where a stand-in runs in its place, the
// function confines its continuation if the stand-in does; a native shortcut is no Omnel that these
// checks can read, and confines it only where its row says so. The body of a function that the
// kernel redefines is not the one that runs, so it is not taken to confine its continuation.
bool confines_continuation(const Kernel& kernel, const KernelFunction& function) {
  int continuation = function.arity - 1;
  if (continuation < 0 || is_redefined_by_kernel(function.name)) return false;
  if (const Shortcut* shortcut = find_shortcut(function.name)) {
    if (shortcut->kind == SHORTCUT_STAND_IN) {
      const KernelFunction* stand_in = find_stand_in(kernel, function);
      return stand_in != nullptr && stand_in->confines_continuation;
    }
    // A partial one leaves some arguments to the body, which must keep the rule as well.
    if (shortcut->kind == SHORTCUT_TOTAL || !shortcut->confines_continuation) {
      return shortcut->confines_continuation;
    }
  }
  for (const KernelClosure& closure : function.closures) {
    if (std::ranges::count(closure.captures, continuation) > 0) return false;
  }
  return count_uses(kernel, function.body, continuation) <= 1;
}

// Every function is taken to confine its continuation until it is shown not to.
// Evaluated code keeps the continuation of a call of such a function in its own frame: see
// "Shapes that the evaluator recognises" (docs/shapes.md), under "The rest of a proof in the
// caller's frame".
void plan_continuations(Kernel& kernel) {
  for (KernelFunction& function : kernel.functions) function.confines_continuation = true;
  settle(kernel, [&](KernelFunction& function) {
    bool confines = function.confines_continuation && confines_continuation(kernel, function);
    return std::exchange(function.confines_continuation, confines) != confines;
  });
}

}  // namespace

void plan_kernel(Kernel& kernel) {
  plan_trust(kernel);
  plan_stack_use(kernel);
  plan_inlining(kernel);
  plan_continuations(kernel);
}
