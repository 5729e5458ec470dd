/*
 * Turns the Omnel sources into a Kernel, from which generator/emission.cpp writes C++. The binding
 * table and then the definitions fix the row of each kernel function before a body is analysed, so
 * a call can refer to a function that is defined later. Each body is walked recursively from
 * analyse_form: names in scope become numbered variables, special forms and calls become kinds of
 * Expression, and other atoms become C++ constants. Tables is shared by all functions, while
 * Analysis is made afresh for each one. A fault in the input throws std::runtime_error and ends
 * the whole run.
 */
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "c/auxiliary.h"
#include "c/extension.h"
#include "c/primitive.h"
#include "c/reader.h"
#include "c/special_form.h"
#include "generator/kernel.h"

namespace {

// The C++ text that emission writes for the operation, and the number of arguments that a call
// must have.
struct Primitive {
  const char* operation;
  int arity;
};

// Stringizing the operation gives its text, and the same token picks the Operation template that
// gives its arity, so the two cannot drift apart.
#define OM_DESCRIBE_PRIMITIVE(spelled, name, operation) \
  {name, {#operation, Operation<operation>::arity}},
const std::map<std::string, Primitive> primitives = {OM_ALL_PRIMITIVES(OM_DESCRIBE_PRIMITIVE)};

std::string get_name(OmObject* symbol) { return om_object_to_string(symbol); }

// What the functions share while they are analysed.
struct Tables {
  Kernel kernel;
  // From a function's name to its index in kernel.functions. An entry is added together with a
  // function, so the two keep the same size.
  std::map<std::string, int> rows;
  // From a constant to its index in kernel.constants, kept in step in the same way.
  std::map<KernelConstant, int> constant_numbers;
  // Counts across the whole kernel, because the number becomes part of a C++ name such as
  // ck_lambda_3, which two functions must not share.
  int closure_count = 0;
};

// One link in the chain of names in scope, innermost first. The links live in the C++ frames of
// the analysing functions, so nothing may keep a pointer to one after its body is analysed;
// expressions keep the number alone.
struct Binding {
  OmObject* name;
  int variable;
  const Binding* outer;
};

// Compares objects by address, not by spelling, and gives null where the name is not bound. The
// innermost binding is met first, so it shadows the outer ones.
const Binding* find_binding(OmObject* name, const Binding* scope) {
  while (scope != nullptr && scope->name != name) scope = scope->outer;
  return scope;
}

// The state of the analysis of one function.
struct Analysis {
  Tables& tables;
  KernelFunction& function;
  // The next free variable number. Closures draw on the same count as the function around them,
  // and no number is reused, so a name that shadows another still gets a C++ variable of its own.
  int variable_count = 0;
};

Expression analyse_form(Analysis& analysis, OmObject* form, const Binding* scope);

[[noreturn]] void reject(const Analysis& analysis, const std::string& fault, OmObject* form) {
  throw std::runtime_error(analysis.function.name + ": " + fault + ": " +
                           om_object_to_string(form));
}

// The count leaves out the head: (if A B C) has three arguments.
void require_arguments(const Analysis& analysis, OmObject* form, int count) {
  if (!has_argument_count(form, count)) reject(analysis, "wrong number of arguments", form);
}

// --- Constants ---

std::string refer_to_constant(Tables& tables, const KernelConstant& constant) {
  // The number is the size before the insertion, which is where push_back then puts the constant.
  // The generated initializer fills the slots in that order. A constant met again gets its first
  // number back.
  auto [entry, is_new] = tables.constant_numbers.emplace(constant, tables.kernel.constants.size());
  if (is_new) tables.kernel.constants.push_back(constant);
  return "kernel_constants[" + std::to_string(entry->second) + "]";
}

// Symbols and strings go through the constants table, and the rest are written in place. Whatever
// passes the earlier tests is taken to be an integer; -1 becomes
// compiled_int(18446744073709551615u).
std::string get_constant_code(Tables& tables, OmObject* constant) {
  if (is_om_symbol(constant)) return refer_to_constant(tables, {true, get_name(constant)});
  if (is_om_string(constant)) return refer_to_constant(tables, {false, get_string(constant)});
  if (is_om_boolean(constant)) return get_name(constant) + "_boolean_object";
  if (is_empty_om_list(constant)) return "empty_list_object";
  std::ostringstream code;
  if (is_om_number_d(constant)) {
    // Hexadecimal digits carry the double exactly, where the default six decimal digits would
    // round it: 0.1 is written as 0x1.999999999999ap-4.
    code << "create_om_number_d(" << std::hexfloat << get_om_number_number_d(constant) << ")";
  } else {
    // Unsigned, because C++ has no literal for the most negative integer.
    code << "compiled_int(" << static_cast<std::uint64_t>(get_om_number_number_l(constant)) << "u)";
  }
  return code.str();
}

// Emission reads is_unique to replace an equality test with a comparison of identity.
Expression analyse_constant(Analysis& analysis, OmObject* constant) {
  return {.kind = EXPRESSION_CONSTANT,
          .code = get_constant_code(analysis.tables, constant),
          .is_unique = is_equal_only_to_itself(constant)};
}

// --- Special forms ---

std::vector<Expression> analyse_each(Analysis& analysis, OmObject* forms, const Binding* scope) {
  std::vector<Expression> parts;
  for (OmObject* form : elements_of(forms)) parts.push_back(analyse_form(analysis, form, scope));
  return parts;
}

// For forms whose arguments are all plain expressions. The head is dropped, so the parts are the
// arguments in order.
Expression analyse_fixed(Analysis& analysis, ExpressionKind kind, int count, OmObject* form,
                         const Binding* scope) {
  require_arguments(analysis, form, count);
  return {kind, analyse_each(analysis, get_tail_om_list(form), scope)};
}

Expression analyse_cond(Analysis& analysis, OmObject* form, const Binding* scope) {
  Expression cond{EXPRESSION_COND};
  for (OmObject* clause : elements_of(get_tail_om_list(form))) {
    // A clause has no head: its test stands in that place, so one argument means a test and a
    // result.
    require_arguments(analysis, clause, 1);
    // Tests and results alternate in one flat list, which emission walks in steps of two.
    std::ranges::move(analyse_each(analysis, clause, scope), std::back_inserter(cond.parts));
  }
  return cond;
}

Binding bind_name(Analysis& analysis, OmObject* name, const Binding* scope) {
  if (!is_om_symbol(name)) reject(analysis, "not a variable", name);
  return {name, analysis.variable_count++, scope};
}

Expression analyse_let(Analysis& analysis, OmObject* form, const Binding* scope) {
  require_arguments(analysis, form, 3);
  // The value is still analysed in the outer scope, so in (let X X Body) the second X is the outer
  // one.
  Binding inside = bind_name(analysis, get_om_list_element(form, 1), scope);
  return {EXPRESSION_LET,
          {analyse_form(analysis, get_om_list_element(form, 2), scope),
           analyse_form(analysis, get_om_list_element(form, 3), &inside)},
          inside.variable};
}

// The variables that the expression uses, itself or through a closure.
void collect_variables(const Analysis& analysis, const Expression& expression,
                       std::set<int>& used) {
  if (expression.kind == EXPRESSION_VARIABLE) used.insert(expression.number);
  if (expression.kind == EXPRESSION_CLOSURE) {
    // A closure expression has no parts here, so its body is reached through its captures, which
    // must already be known.
    for (int variable : analysis.function.closures[expression.number].captures) {
      used.insert(variable);
    }
  }
  for (const Expression& part : expression.parts) collect_variables(analysis, part, used);
}

// `parameter` is null for a frozen expression.
Expression analyse_closure(Analysis& analysis, OmObject* parameter, OmObject* body,
                           const Binding* scope) {
  // Numbers below this one belong to the code around the closure, and those from here on to the
  // closure itself.
  int first_own_variable = analysis.variable_count;
  KernelClosure closure{analysis.tables.closure_count++, {}, {}, om_object_to_string(body), {}};
  if (is_null(parameter)) {
    closure.body = analyse_form(analysis, body, scope);
  } else {
    Binding inside = bind_name(analysis, parameter, scope);
    closure.parameter = {inside.variable};
    closure.printed_form = get_name(parameter) + " " + closure.printed_form;
    closure.body = analyse_form(analysis, body, &inside);
  }
  std::set<int> used;
  collect_variables(analysis, closure.body, used);
  // The set is sorted, so the captures are what comes before the first own number. With two
  // function parameters, v0 and v1, a lambda's parameter is v2; if its body uses v0 and v2, the
  // captures are {0}.
  closure.captures.assign(used.begin(), used.lower_bound(first_own_variable));
  // Added after the body, so inner closures come first, as the outer one's code refers to theirs.
  // The index thus differs from closure.number: of two nested closures, the outer may have number
  // 0 and index 1.
  analysis.function.closures.push_back(std::move(closure));
  return {EXPRESSION_CLOSURE, {}, static_cast<int>(analysis.function.closures.size() - 1)};
}

// A handler that is written as a lambda never has to become a closure.
Expression analyse_trap(Analysis& analysis, OmObject* form, const Binding* scope) {
  require_arguments(analysis, form, 2);
  Expression body = analyse_form(analysis, get_om_list_element(form, 1), scope);
  OmObject* handler = get_om_list_element(form, 2);
  if (get_head_om_list(handler) == get_lambda_symbol_object()) {
    require_arguments(analysis, handler, 2);
    Binding inside = bind_name(analysis, get_om_list_element(handler, 1), scope);
    return {EXPRESSION_TRAP,
            {body, analyse_form(analysis, get_om_list_element(handler, 2), &inside)},
            inside.variable};
  }
  // Any other handler is an expression whose value is called with the exception, held in a
  // variable that has no name in the source. Being in the second part, the handler is evaluated
  // only if the body fails.
  Expression exception{EXPRESSION_VARIABLE, {}, analysis.variable_count++};
  Expression call{EXPRESSION_VALUE_CALL, {analyse_form(analysis, handler, scope), exception}};
  return {EXPRESSION_TRAP, {body, call}, exception.number};
}

// --- Calls ---

Expression analyse_call(Analysis& analysis, OmObject* form, const Binding* scope) {
  std::string name = get_name(get_head_om_list(form));
  // Rows are looked up before primitives, so a kernel function takes precedence over a primitive
  // of the same name.
  if (auto row = analysis.tables.rows.find(name); row != analysis.tables.rows.end()) {
    int arity = analysis.tables.kernel.functions[row->second].arity;
    Expression call = analyse_fixed(analysis, EXPRESSION_KERNEL_CALL, arity, form, scope);
    call.number = row->second;
    // A name that the kernel redefines is called by name, though its arguments have been counted
    // against the row. The parts then include the head, which becomes a symbol constant.
    if (!is_redefined_by_kernel(name)) return call;
    return {EXPRESSION_NAMED_CALL, analyse_each(analysis, form, scope)};
  }
  if (auto primitive = primitives.find(name); primitive != primitives.end()) {
    auto [operation, arity] = primitive->second;
    Expression call = analyse_fixed(analysis, EXPRESSION_PRIMITIVE_CALL, arity, form, scope);
    call.code = operation;
    return call;
  }
  // A call would evaluate all the arguments first, so a special form that analyse_named_form does
  // not handle cannot pass as one.
  if (find_special_form(get_head_om_list(form)) != nullptr) {
    reject(analysis, "no native code for this form", form);
  }
  // The function is unknown here, so its argument count goes unchecked.
  return {EXPRESSION_NAMED_CALL, analyse_each(analysis, form, scope)};
}

Expression analyse_named_form(Analysis& analysis, OmObject* form, const Binding* scope) {
  std::string head = get_name(get_head_om_list(form));
  if (head == "if") return analyse_fixed(analysis, EXPRESSION_IF, 3, form, scope);
  if (head == "and") return analyse_fixed(analysis, EXPRESSION_AND, 2, form, scope);
  if (head == "or") return analyse_fixed(analysis, EXPRESSION_OR, 2, form, scope);
  if (head == "do") return analyse_fixed(analysis, EXPRESSION_DO, 2, form, scope);
  if (head == "cond") return analyse_cond(analysis, form, scope);
  if (head == "let") return analyse_let(analysis, form, scope);
  if (head == "trap-error") return analyse_trap(analysis, form, scope);
  OmObject* first = get_om_list_element(form, 1);
  if (head == "lambda") {
    require_arguments(analysis, form, 2);
    return analyse_closure(analysis, first, get_om_list_element(form, 2), scope);
  }
  // What is left after this is freeze, which becomes a closure without a parameter, or protect,
  // which adds no expression of its own.
  if (head != "freeze" && head != "protect") return analyse_call(analysis, form, scope);
  require_arguments(analysis, form, 1);
  return head == "freeze" ? analyse_closure(analysis, nullptr, first, scope)
                          : analyse_form(analysis, first, scope);
}

Expression analyse_form(Analysis& analysis, OmObject* form, const Binding* scope) {
  // Scope comes first, so a local name wins over everything else. An unbound symbol outside head
  // position falls through to the constants.
  if (const Binding* binding = find_binding(form, scope)) {
    return {EXPRESSION_VARIABLE, {}, binding->variable};
  }
  if (!is_non_empty_om_list(form)) return analyse_constant(analysis, form);
  OmObject* head = get_head_om_list(form);
  // A bound head is called as a value, even if it is spelled like a special form or a kernel
  // function.
  if (is_om_symbol(head) && find_binding(head, scope) == nullptr) {
    return analyse_named_form(analysis, form, scope);
  }
  return {EXPRESSION_VALUE_CALL, analyse_each(analysis, form, scope)};
}

// Binds the parameters from left to right before anything else takes a number, so they are v0, v1
// and so on, as emission names them in signatures. The recursion keeps each binding alive while
// the body is analysed.
Expression analyse_body(Analysis& analysis, OmObject* parameters, OmObject* body,
                        const Binding* scope) {
  if (is_empty_om_list(parameters)) return analyse_form(analysis, body, scope);
  Binding inside = bind_name(analysis, get_head_om_list(parameters), scope);
  return analyse_body(analysis, get_tail_om_list(parameters), body, &inside);
}

// --- The whole kernel ---

OmObject* read_definitions(const std::vector<std::filesystem::path>& omnel_files) {
  ListBuilder definitions;
  for (const auto& path : omnel_files) {
    OmObject* stream = create_om_stream(path.c_str(), get_in_symbol_object());
    while (OmObject* form = read_string(stream)) {
      // Other top-level forms are skipped.
      if (get_head_om_list(form) == get_defun_symbol_object()) append_element(&definitions, form);
    }
    close_om_stream(stream);
  }
  return finish_list(&definitions);
}

// Gives the function's row, a new one if it has none yet.
int find_or_add_row(Tables& tables, const std::string& name, int arity) {
  // An existing row is left as it is, and its arity is then checked against the one given.
  auto [row, is_new] = tables.rows.emplace(name, tables.kernel.functions.size());
  if (is_new) tables.kernel.functions.push_back({name, arity});
  if (tables.kernel.functions[row->second].arity != arity) {
    throw std::runtime_error(name + " does not have the arity that the binding table gives it");
  }
  return row->second;
}

// A line holds a name, a space and an arity; its place among such lines is the function's row
// number.
void read_binding_table(Tables& tables, const std::filesystem::path& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    std::size_t space = line.find(' ');
    find_or_add_row(tables, line.substr(0, space), std::stoi(line.substr(space + 1)));
  }
}

// Null in the slot of a row that has no definition.
Vector* arrange_by_row(Tables& tables, OmObject* definitions) {
  // Each definition adds at most one row, so this is room enough: 3 rows and 5 definitions give 8
  // slots.
  Vector* arranged = create_vector(std::ssize(tables.rows) + get_om_list_size(definitions));
  for (OmObject* definition : elements_of(definitions)) {
    std::string name = get_name(get_om_list_element(definition, 1));
    auto arity = static_cast<int>(get_om_list_size(get_om_list_element(definition, 2)));
    int row = find_or_add_row(tables, name, arity);
    if (is_not_null(std::exchange(elements_of(arranged)[row], definition))) {
      throw std::runtime_error(name + " is defined twice");
    }
  }
  return arranged;
}

// A row of the shortcuts table that names no kernel function would give no function a shortcut,
// and say nothing of it.
void check_shortcuts(const Tables& tables) {
  for (const Shortcut& shortcut : shortcuts) {
    if (!tables.rows.contains(shortcut.function)) {
      throw std::runtime_error(
          std::string("the row {\"") + shortcut.function + "\", \"" + shortcut.code +
          "\"} of shortcuts, in src/generator/kernel.h, names no kernel function");
    }
  }
}

}  // namespace

Kernel analyse_kernel(const std::filesystem::path& binding_table,
                      const std::vector<std::filesystem::path>& omnel_files) {
  Tables tables;
  read_binding_table(tables, binding_table);
  // This may add rows, so the shortcuts are checked afterwards.
  Vector* definitions = arrange_by_row(tables, read_definitions(omnel_files));
  check_shortcuts(tables);
  for (OmSize row = 0; row < std::ssize(tables.rows); row++) {
    // The reference stays valid because no functions are added once the bodies are being analysed.
    KernelFunction& function = tables.kernel.functions[row];
    OmObject* definition = get_vector_element(definitions, row);
    if (is_null(definition)) throw std::runtime_error(function.name + " is not defined");
    Analysis analysis{tables, function};
    function.body = analyse_body(analysis, get_om_list_element(definition, 2),
                                 get_om_list_element(definition, 3), nullptr);
  }
  // A member is not moved from implicitly on return, so without std::move the whole kernel would
  // be copied.
  return std::move(tables.kernel);
}
