// The generator compiles the kernel's Omnel definitions to C++ in three steps, and this is what
// passes between them: analysis.cpp resolves every name and checks every call, planning.cpp decides
// what the native code can do without, and emission.cpp only writes.
//
// The tree holds no Vesk objects, because the collector cannot see into standard containers.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "c/start_up.h"

enum ExpressionKind {
  EXPRESSION_CONSTANT,        // `code` is its value.
  EXPRESSION_VARIABLE,        // `number` is the variable.
  EXPRESSION_PRIMITIVE_CALL,  // `code` is the operation; the parts are the arguments.
  EXPRESSION_KERNEL_CALL,     // `number` is the function; the parts are the arguments.
  EXPRESSION_NAMED_CALL,      // Always through the function slot: the symbol, the arguments.
  EXPRESSION_VALUE_CALL,      // The function, the arguments.
  EXPRESSION_IF,              // The test, the two branches.
  EXPRESSION_AND,
  EXPRESSION_OR,
  EXPRESSION_COND,  // Tests and results, alternating.
  EXPRESSION_LET,   // `number` is the variable; the value, the body.
  EXPRESSION_DO,
  EXPRESSION_CLOSURE,  // `number` is its place among the function's closures.
  EXPRESSION_TRAP,     // The body, then what to do with the exception in variable `number`.
};

struct Expression {
  ExpressionKind kind;
  std::vector<Expression> parts = {};
  int number = 0;
  std::string code = {};
  bool is_unique = false;  // A constant that is equal only to itself.

  // Planned, for calls.
  bool is_trusted = false;   // No other code has run since the function or closure was entered.
  bool keeps_frame = false;  // A tail call that is part of a cycle of tail calls.
};

// Variables are numbered throughout a function, its closures included.
struct KernelClosure {
  int number;                  // Throughout the kernel.
  std::vector<int> parameter;  // None for a frozen expression.
  std::vector<int> captures;
  std::string printed_form;
  Expression body;
};

struct KernelFunction {
  std::string name;
  int arity;  // The parameters are the variables from 0 on.
  Expression body = {};
  std::vector<KernelClosure> closures = {};  // Inner ones before those that make them.

  // Planned.
  bool keeps_trust = true;    // It runs nothing but primitives and such functions.
  bool is_recursive = false;  // Other than by its own loop, or through closures.
  bool is_inline = false;
  // Its last argument is a frozen expression that it keeps to the rule beside ContinuationLambda
  // (c/closure.h): evaluated code may keep that continuation in its own frame.
  bool confines_continuation = false;
};

struct KernelConstant {
  bool is_symbol;
  std::string text;

  auto operator<=>(const KernelConstant&) const = default;
};

struct Kernel {
  std::vector<KernelFunction> functions;  // The rows of the binding table.
  std::vector<KernelConstant> constants;  // The symbols and strings, interned at start-up.
};

// Throws std::runtime_error for a kernel that cannot be compiled.
Kernel analyse_kernel(const std::filesystem::path& binding_table,
                      const std::vector<std::filesystem::path>& omnel_files);

void plan_kernel(Kernel& kernel);

// Writes kernel.h, table.cpp and the units from unit_1.cpp on, which can compile side by side.
void emit_kernel(const Kernel& kernel, const std::filesystem::path& directory, int unit_count);

enum ShortcutKind {
  SHORTCUT_PARTIAL,   // A native function, which may give null for an argument that it leaves to
                      // the function's own steps.
  SHORTCUT_TOTAL,     // A native function that answers for every argument.
  SHORTCUT_STAND_IN,  // Another kernel function, which does all the work.
};

// A quicker road to a function's answer, which only its trusting version takes, and so only while
// every function slot still holds its kernel version: no program that rebinds nothing can tell the
// two apart. The function itself stays as it is written, and runs once anything has been rebound.
// A row that names no kernel function stops the generator.
struct Shortcut {
  const char* function;
  const char* code;  // A native function of src/c/shortcut.h, or a kernel function.
  ShortcutKind kind = SHORTCUT_PARTIAL;
  // Native code that keeps to the rule beside ContinuationLambda (c/closure.h) with the function's
  // last argument, which the generator cannot read for itself: its header says so.
  bool confines_continuation = false;
};

inline constexpr Shortcut shortcuts[] = {
    {"adjoin", "om_adjoin_shortcut"},
    {"arity", "om_arity_shortcut"},
    {"concat", "om_concat_shortcut"},
    {"fn", "om_fn_shortcut"},
    {"get", "om_get_shortcut"},
    {"integer?", "om_integer_shortcut"},
    {"map", "om_map_shortcut", SHORTCUT_TOTAL},
    {"symbol?", "om_symbol_shortcut"},
    {"tuple?", "om_tuple_shortcut", SHORTCUT_TOTAL},
    {"variable?", "om_variable_shortcut"},
    {"vector?", "om_vector_shortcut", SHORTCUT_TOTAL},
    {"vesk.<alphanums>", "om_alphanumerics_shortcut"},
    {"vesk.<s-exprs>", "om_items_shortcut", SHORTCUT_TOTAL},
    {"vesk.<signature>", "vesk.<signature-items>", SHORTCUT_STAND_IN},
    {"vesk.<simple-pattern>", "vesk.<plain-pattern>", SHORTCUT_STAND_IN},
    {"vesk.alpha-convert", "om_alpha_convert_shortcut"},
    {"vesk.beta", "om_beta_shortcut"},
    {"vesk.explode-h", "om_explode_shortcut"},
    {"vesk.extract-vars", "vesk.gather-all-vars", SHORTCUT_STAND_IN},
    {"vesk.find-free-vars", "om_free_variables_shortcut"},
    {"vesk.find-types", "vesk.types-in", SHORTCUT_STAND_IN},
    {"vesk.fn-print", "vesk.fn-print-joined", SHORTCUT_STAND_IN},
    {"vesk.hashkey", "om_hashkey_shortcut"},
    {"vesk.insert-h", "om_insert_shortcut"},
    {"vesk.internal-to-P?", "om_internal_to_package_shortcut", SHORTCUT_TOTAL},
    {"vesk.internal-to-vesk?", "om_internal_to_vesk_shortcut", SHORTCUT_TOTAL},
    {"vesk.list->str", "om_list_text_shortcut"},
    {"vesk.lzy=", "vesk.unify-in-place", SHORTCUT_STAND_IN},
    {"vesk.lzy=!", "vesk.unify-in-place!", SHORTCUT_STAND_IN},
    {"vesk.misc?", "om_misc_code_shortcut"},
    {"vesk.mod", "om_mod_shortcut"},
    {"vesk.proc-nl", "om_line_break_shortcut"},
    {.function = "vesk.proceed",
     .code = "om_proceed_shortcut",
     .kind = SHORTCUT_TOTAL,
     .confines_continuation = true},
    {"vesk.read-goal", "om_read_goal_shortcut"},
    {"vesk.str->bytes", "om_string_bytes_shortcut"},
    {"vesk.string->byte", "om_string_byte_shortcut"},
    {"vesk.string->bytes", "om_string_bytes_shortcut"},
    {"vesk.triple-stack", "om_triple_stack_shortcut"},
    {"vesk.unify-values", "om_unify_shortcut"},
    {"vesk.unprotect", "om_unprotect_shortcut"},
    {"vesk.update-lambdatable", "om_lambda_table_shortcut"},
    {"vesk.vector->str", "om_vector_text_shortcut"},
};

// The shortcut of the function of that name, or null.
inline const Shortcut* find_shortcut(const std::string& name) {
  for (const Shortcut& shortcut : shortcuts) {
    if (name == shortcut.function) return &shortcut;
  }
  return nullptr;
}

// Whether another kernel function does all the work of this one's trusting version, so that what
// this one's own body calls says nothing about what runs.
inline bool is_stood_in_for(const std::string& name) {
  const Shortcut* shortcut = find_shortcut(name);
  return shortcut && shortcut->kind == SHORTCUT_STAND_IN;
}

// What these give may be or hold the lambda table, which the runtime extends in place only while
// nobody else can have it. So a trusting version that drops what one of them gives says so to the
// runtime (drop_result in c/compiled_kernel.h).
inline bool may_give_indexed_list(const std::string& name) {
  return name == "vesk.find-arities" || name == "vesk.store-arity";
}

template <typename Predicate>
bool contains(const Expression& expression, Predicate matches) {
  for (const Expression& part : expression.parts) {
    if (contains(part, matches)) return true;
  }
  return matches(expression);
}

// Whether part `index` of the expression stands in the expression's own place, and so is in tail
// position wherever the expression is. These are the parts that the evaluator's rule names ("Tail
// positions", c/special_form.h): the branches of an if, the results of a cond and the body of a
// let. The rule differs for the second part of a `do`. The evaluator calls `do` by name and lets it
// put that part in its position only while the slot holds the kernel's function, but native code
// never calls it: the generator compiles (do A B) as a form, which no rebinding reaches, so here
// that part is always in its position. emit_tail writes these parts as statements.
inline bool is_tail_part(const Expression& expression, std::size_t index) {
  switch (expression.kind) {
    case EXPRESSION_IF:
      return index > 0;
    case EXPRESSION_COND:
      return index % 2 == 1;
    case EXPRESSION_LET:
    case EXPRESSION_DO:
      return index == 1;
    default:
      return false;
  }
}

inline int count_expressions(const Expression& expression) {
  int count = 1;
  for (const Expression& part : expression.parts) count += count_expressions(part);
  return count;
}
