// Row N of the binding table becomes the native function ck_N and the operation kernel_N, which
// runs one of the two versions of the body that c/compiled_kernel.h explains: trusting_N or
// checking_N.
//
// An Omnel expression becomes one C++ expression, with GNU statement expressions where it needs
// variables; only tail positions become statements.
#include <algorithm>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <utility>

#include "generator/kernel.h"

namespace {

using std::string;
using std::to_string;

constexpr const char* notice = "// Generated from the Omnel files. Do not edit.\n";
constexpr const char* checking_prefix = "[[gnu::cold, gnu::noinline]] static OmObject* checking_";
constexpr const char* no_true_case = "throw_om_exception(\"No true case found for cond\")";

string quote(const string& text) {
  string quoted = "\"";
  for (unsigned char byte : text) {
    if (byte >= ' ' && byte <= '~' && byte != '"' && byte != '\\' && byte != '?') {
      quoted += static_cast<char>(byte);
    } else {
      quoted += "\\" + to_string(byte >> 6) + to_string(byte >> 3 & 7) + to_string(byte & 7);
    }
  }
  return quoted + "\"";
}

string join(const std::vector<string>& texts) {
  string joined;
  for (const string& text : texts) joined += (joined.empty() ? "" : ", ") + text;
  return joined;
}

string variable(int number) { return "v" + to_string(number); }
string operation(int row) { return "kernel_" + to_string(row); }
string trusting(int row) { return "trusting_" + to_string(row); }
string closure_name(const KernelClosure& closure) {
  return "ck_lambda_" + to_string(closure.number);
}
string declare(const string& name, const string& value) {
  return "OmObject* " + name + " = " + value + "; ";
}

bool is_constant_or_variable(const Expression& expression) {
  return expression.kind == EXPRESSION_CONSTANT || expression.kind == EXPRESSION_VARIABLE;
}

bool is_operation_call(const Expression& expression) {
  return expression.kind == EXPRESSION_PRIMITIVE_CALL || expression.kind == EXPRESSION_KERNEL_CALL;
}

bool is_thaw(const Kernel& kernel, const Expression& expression) {
  return expression.kind == EXPRESSION_KERNEL_CALL &&
         kernel.functions[expression.number].name == "thaw";
}

// Whether the expression runs a frozen or functional value and then goes on, as a proof's step does
// when it runs the rest of the proof and then looks at how that went.
bool continues_after_value(const Kernel& kernel, const Expression& expression, bool is_tail) {
  if (expression.kind == EXPRESSION_CLOSURE) return false;
  if (!is_tail && (expression.kind == EXPRESSION_VALUE_CALL || is_thaw(kernel, expression))) {
    return true;
  }
  for (std::size_t index = 0; index < expression.parts.size(); index++) {
    const Expression& part = expression.parts[index];
    if (continues_after_value(kernel, part, is_tail && is_tail_part(expression, index))) {
      return true;
    }
  }
  return false;
}

// The state of the emission of one body.
struct Emission {
  const Kernel& kernel;
  const KernelFunction& function;
  int own_row;  // Whose tail calls are a loop; -1 in a closure.
  bool is_trusting;
  int temporary_count = 0;
  bool keeps_calls_apart = false;  // See emit_body.
  // Where a trusting function's rests go (emit_rest), written before the function.
  std::vector<string>* rests = nullptr;
};

string emit_value(Emission& emission, const Expression& expression);

string create_temporary(Emission& emission) { return "t" + to_string(emission.temporary_count++); }

// --- Calls ---

// Evaluates the parts from left to right, which C++ does not promise for arguments.
string emit_call(Emission& emission, const string& callee, std::vector<string> arguments,
                 const std::vector<Expression>& parts) {
  string declarations;
  auto unevaluated = std::ranges::count_if(parts, std::not_fn(is_constant_or_variable));
  for (const Expression& part : parts) {
    string value = emit_value(emission, part);
    if (!is_constant_or_variable(part) && --unevaluated > 0) {
      string temporary = create_temporary(emission);
      declarations += declare(temporary, std::exchange(value, temporary));
    }
    arguments.push_back(value);
  }
  string call = callee + "(" + join(arguments) + ")";
  return declarations.empty() ? call : "({ " + declarations + call + "; })";
}

// The template arguments of `call` and `holds`: the check to make, the operation that the name was
// installed as, and the one to run while nothing has been rebound.
string get_operations(const Emission& emission, const Expression& call) {
  string check = !emission.is_trusting ? "CHECK_SLOT"
                 : call.is_trusted     ? "CHECK_NOTHING"
                                       : "CHECK_KERNEL";
  if (call.kind == EXPRESSION_KERNEL_CALL) {
    return "<" + join({check, operation(call.number), trusting(call.number)}) + ">";
  }
  bool is_identity =
      call.code == "is_om_object_equal" && std::ranges::any_of(call.parts, &Expression::is_unique);
  return "<" + join({check, call.code, is_identity ? "is_same_om_object" : call.code}) + ">";
}

// --- Tests, as C++ truth values ---

string emit_test(Emission& emission, const Expression& test, const string& form) {
  string complaint = quote(form + " is not boolean");
  if (test.kind == EXPRESSION_AND || test.kind == EXPRESSION_OR) {
    bool is_and = test.kind == EXPRESSION_AND;
    string operand = is_and ? "and argument" : "or argument";
    return "(" + emit_test(emission, test.parts[0], operand) + (is_and ? " && " : " || ") +
           emit_test(emission, test.parts[1], operand) + ")";
  }
  if (is_operation_call(test)) {
    return emit_call(emission, "holds" + get_operations(emission, test), {complaint}, test.parts);
  }
  return "require_boolean(" + emit_value(emission, test) + ", " + complaint + ")";
}

// --- Values ---

string emit_cond_value(Emission& emission, const std::vector<Expression>& parts) {
  string code = "(";
  for (std::size_t index = 0; index < parts.size(); index += 2) {
    code += emit_test(emission, parts[index], "cond test") + " ? " +
            emit_value(emission, parts[index + 1]) + " : ";
  }
  return code + "(" + no_true_case + ", empty_list_object))";
}

string emit_closure_value(const KernelClosure& closure) {
  std::vector<string> arguments{"&" + closure_name(closure) + "_code"};
  std::ranges::transform(closure.captures, std::back_inserter(arguments), variable);
  return "create_compiled_closure(" + join(arguments) + ")";
}

string emit_trap_value(Emission& emission, const Expression& trap) {
  string outcome = create_temporary(emission);
  return "({ Outcome " + outcome + " = run_trapped([=]() -> OmObject* { return " +
         emit_value(emission, trap.parts[0]) + "; }); " +
         declare(variable(trap.number), outcome + ".exception") + "is_not_null(" + outcome +
         ".value) ? " + outcome + ".value : " + emit_value(emission, trap.parts[1]) + "; })";
}

// What `let` and `do` run before their second part.
string emit_first_part(Emission& emission, const Expression& expression) {
  const Expression& first = expression.parts[0];
  string value = emit_value(emission, first);
  if (expression.kind == EXPRESSION_LET) return declare(variable(expression.number), value);
  bool drops_list = emission.is_trusting && first.kind == EXPRESSION_KERNEL_CALL &&
                    may_give_indexed_list(emission.kernel.functions[first.number].name);
  return drops_list ? "drop_result([=] { return " + value + "; }); " : "(void)" + value + "; ";
}

string emit_value(Emission& emission, const Expression& expression) {
  const std::vector<Expression>& parts = expression.parts;
  switch (expression.kind) {
    case EXPRESSION_CONSTANT:
      return expression.code;
    case EXPRESSION_VARIABLE:
      return variable(expression.number);
    case EXPRESSION_PRIMITIVE_CALL:
      return emit_call(emission, "call" + get_operations(emission, expression), {}, parts);
    case EXPRESSION_KERNEL_CALL: {
      bool is_apart = emission.keeps_calls_apart && !is_thaw(emission.kernel, expression);
      string callee = is_apart ? "call_apart" : "call";
      return emit_call(emission, callee + get_operations(emission, expression), {}, parts);
    }
    case EXPRESSION_NAMED_CALL:
      return emit_call(emission, "call_by_name", {}, parts);
    case EXPRESSION_VALUE_CALL:
      return emit_call(emission, "call_value", {}, parts);
    case EXPRESSION_IF:
      return "(" + emit_test(emission, parts[0], "if test") + " ? " +
             emit_value(emission, parts[1]) + " : " + emit_value(emission, parts[2]) + ")";
    case EXPRESSION_AND:
    case EXPRESSION_OR:
      return "create_om_boolean" + emit_test(emission, expression, "");
    case EXPRESSION_COND:
      return emit_cond_value(emission, parts);
    case EXPRESSION_LET:
    case EXPRESSION_DO:
      return "({ " + emit_first_part(emission, expression) + emit_value(emission, parts[1]) +
             "; })";
    case EXPRESSION_CLOSURE:
      return emit_closure_value(emission.function.closures[expression.number]);
    case EXPRESSION_TRAP:
      return emit_trap_value(emission, expression);
  }
  throw std::logic_error("unknown kind of expression");
}

// --- Tail positions, as statements inside the body's loop ---

string emit_own_tail_call(Emission& emission, const Expression& call) {
  string code;
  string assignments;
  std::vector<string> values;
  for (const Expression& argument : call.parts) {
    string value = create_temporary(emission);
    code += declare(value, emit_value(emission, argument));
    assignments += variable(static_cast<int>(values.size())) + " = " + value + "; ";
    values.push_back(value);
  }
  if (!emission.is_trusting || !call.is_trusted) {
    string self = "<" + operation(call.number) + ">";
    code += "\nif (!" + (emission.is_trusting ? "is_kernel_intact" : "is_intact" + self) +
            ") return call_through_slot" + self + "(" + join(values) + ");\n";
  }
  return code + assignments + "continue;\n";
}

string emit_tail(Emission& emission, const Expression& expression);

// The variables that the expression reads and does not bind, in order.
std::vector<int> find_free_variables(const Expression& expression) {
  std::vector<int> read;
  std::vector<int> bound;
  contains(expression, [&](const Expression& part) {
    if (part.kind == EXPRESSION_VARIABLE) read.push_back(part.number);
    if (part.kind == EXPRESSION_LET || part.kind == EXPRESSION_TRAP) bound.push_back(part.number);
    return false;
  });
  std::sort(read.begin(), read.end());
  read.erase(std::unique(read.begin(), read.end()), read.end());
  std::erase_if(read, [&](int number) { return std::ranges::find(bound, number) != bound.end(); });
  return read;
}

// Whether what a `let` does once its value is known can go to a function of its own: where the
// value is the rest of a proof, and the body makes no such call, no loop and no closure.
bool can_run_rest_apart(const Emission& emission, const Expression& let) {
  const Kernel& kernel = emission.kernel;
  return emission.rests != nullptr && emission.keeps_calls_apart &&
         continues_after_value(kernel, let.parts[0], false) &&
         !continues_after_value(kernel, let.parts[1], true) &&
         !contains(let.parts[1], [&](const Expression& part) {
           return part.kind == EXPRESSION_CLOSURE ||
                  (part.kind == EXPRESSION_KERNEL_CALL && part.number == emission.own_row);
         });
}

// The frame that waits for the rest of a proof holds all that is live across that call, and what
// the slow paths after it would keep besides. So the test of how the proof went runs in a function
// of its own, which the call's value goes straight to: this frame then holds only what that reads.
string emit_rest(Emission& emission, const Expression& let) {
  std::vector<int> free_variables = find_free_variables(let.parts[1]);
  string name = trusting(emission.own_row) + "_rest_" + to_string(emission.rests->size());
  std::vector<string> parameters;
  std::vector<string> arguments;
  for (int number : free_variables) {
    parameters.push_back("OmObject* " + variable(number));
    arguments.push_back(variable(number));
  }
  Emission rest{emission.kernel, emission.function, emission.own_row, true};
  emission.rests->push_back("[[gnu::noinline]] static OmObject* " + name + "(" + join(parameters) +
                            ") {\n" + emit_tail(rest, let.parts[1]) + "}\n");
  return emit_first_part(emission, let) + "\nreturn " + name + "(" + join(arguments) + ");\n";
}

// An expression in tail position: the parts that is_tail_part names (generator/kernel.h) are
// written in tail position in turn, and every other part as a value.
string emit_tail(Emission& emission, const Expression& expression) {
  const std::vector<Expression>& parts = expression.parts;
  auto emit_case = [&](std::size_t index, const string& form) {
    return "if (" + emit_test(emission, parts[index], form) + ") {\n" +
           emit_tail(emission, parts[index + 1]) + "}\n";
  };
  if (expression.kind == EXPRESSION_IF) {
    return emit_case(0, "if test") + emit_tail(emission, parts[2]);
  }
  if (expression.kind == EXPRESSION_LET && can_run_rest_apart(emission, expression)) {
    return emit_rest(emission, expression);
  }
  if (expression.kind == EXPRESSION_LET || expression.kind == EXPRESSION_DO) {
    return emit_first_part(emission, expression) + "\n" + emit_tail(emission, parts[1]);
  }
  if (expression.kind == EXPRESSION_COND) {
    string code;
    for (std::size_t index = 0; index < parts.size(); index += 2) {
      code += emit_case(index, "cond test");
    }
    return code + no_true_case + ";\n";
  }
  if (expression.kind == EXPRESSION_KERNEL_CALL && expression.number == emission.own_row) {
    return emit_own_tail_call(emission, expression);
  }
  // A cycle of calls through a closure keeps the closure's frame.
  bool keeps_frame = emission.own_row < 0 || expression.keeps_frame;
  string value = emit_value(emission, expression);
  return "return " + (keeps_frame ? "keep_frame(" + value + ")" : value) + ";\n";
}

// --- Functions ---

// Primitives and the slow paths check the stack for themselves.
//
// A trusting body that runs the rest of a proof and then goes on keeps its frame on the stack for
// all of that proof, so it makes its calls of other kernel functions out of line: its frame then
// holds what lives across the long call, and not whatever the code of those calls needed.
string emit_body(Emission emission, const string& prologue, const Expression& body) {
  emission.keeps_calls_apart =
      emission.is_trusting && continues_after_value(emission.kernel, body, true);
  bool can_recurse = (emission.own_row >= 0 && emission.function.is_recursive) ||
                     contains(body, [](auto& call) { return call.kind == EXPRESSION_VALUE_CALL; });
  return " {\n" + prologue + (can_recurse ? "check_stack_depth();\n" : "") + "for (;;) {\n" +
         emit_tail(emission, body) + "}\n}\n";
}

string emit_closure(const Kernel& kernel, const KernelFunction& function,
                    const KernelClosure& closure) {
  const string parameters = "(OmObject* closure, OmObject* argument)";
  string name = closure_name(closure);
  string variables;
  for (int parameter : closure.parameter) variables += declare(variable(parameter), "argument");
  for (std::size_t index = 0; index < closure.captures.size(); index++) {
    variables += declare(variable(closure.captures[index]),
                         "get_om_closure_captures(closure)[" + to_string(index) + "]");
  }
  string choice = "if (!is_kernel_intact) return checking_" + name + "(closure, argument);\n";
  string fields = join({name, to_string(closure.parameter.size()),
                        to_string(closure.captures.size()), quote(closure.printed_form)});
  return checking_prefix + name + parameters +
         emit_body({kernel, function, -1, false}, variables, closure.body) + "static OmObject* " +
         name + parameters +
         emit_body({kernel, function, -1, true}, choice + variables, closure.body) +
         "static Lambda " + name + "_code{" + fields + "};\n";
}

string emit_parameters(const KernelFunction& function, const string& type) {
  std::vector<string> parameters;
  for (int index = 0; index < function.arity; index++) parameters.push_back(type + variable(index));
  return "(" + join(parameters) + ")";
}

string emit_trusting_signature(const KernelFunction& function, int row) {
  return (function.is_inline ? "OM_INLINE OmObject* " : "OmObject* ") + trusting(row) +
         emit_parameters(function, "OmObject* ");
}

// Where the shortcut is another kernel function, its trusting version takes the arguments.
string emit_stand_in_call(const Kernel& kernel, const KernelFunction& function,
                          const string& stand_in) {
  auto found = std::ranges::find(kernel.functions, stand_in, &KernelFunction::name);
  if (found == kernel.functions.end() || found->arity != function.arity) {
    throw std::runtime_error(function.name + " has no stand-in " + stand_in + " of its arity");
  }
  int row = static_cast<int>(found - kernel.functions.begin());
  return " {\nreturn " + trusting(row) + emit_parameters(function, "") + ";\n}\n";
}

string emit_trusting_version(const Kernel& kernel, int row) {
  const KernelFunction& function = kernel.functions[row];
  const Shortcut* shortcut = find_shortcut(function.name);
  if (shortcut && shortcut->kind == SHORTCUT_STAND_IN) {
    return emit_trusting_signature(function, row) +
           emit_stand_in_call(kernel, function, shortcut->code);
  }
  // Called last, the shortcut has the arguments to itself: a list that it walks is not kept whole
  // by this frame while it works, as it would be for a body to run after it.
  if (shortcut && shortcut->kind == SHORTCUT_TOTAL) {
    return emit_trusting_signature(function, row) + " {\nreturn " + shortcut->code +
           emit_parameters(function, "") + ";\n}\n";
  }
  string prelude = shortcut ? "if (OmObject* result = " + string(shortcut->code) +
                                  emit_parameters(function, "") + ") return result;\n"
                            : "";
  // One that is copied into its callers keeps no frame of its own.
  std::vector<string> rests;
  Emission emission{.kernel = kernel,
                    .function = function,
                    .own_row = row,
                    .is_trusting = true,
                    .rests = function.is_inline ? nullptr : &rests};
  string body = emit_body(emission, prelude, function.body);
  string code;
  for (const string& rest : rests) code += rest;
  return code + emit_trusting_signature(function, row) + body;
}

// All of the function that is not in the header.
string emit_function(const Kernel& kernel, int row) {
  const KernelFunction& function = kernel.functions[row];
  string parameters = emit_parameters(function, "OmObject* ");
  string arguments = emit_parameters(function, "");
  string code = "\n// " + function.name + "\n";
  for (const KernelClosure& closure : function.closures) {
    code += emit_closure(kernel, function, closure);
  }
  if (!function.is_inline) code += emit_trusting_version(kernel, row);
  return code + checking_prefix + to_string(row) + parameters +
         emit_body({kernel, function, row, false}, "", function.body) + "OmObject* " +
         operation(row) + parameters + " {\nreturn is_kernel_intact ? " + trusting(row) +
         arguments + " : checking_" + to_string(row) + arguments + ";\n}\n";
}

// --- Files ---

string emit_header(const Kernel& kernel) {
  string declarations = "#pragma once\n#include \"c/compiled_kernel.h\"\n\n";
  declarations += "extern OmObject* kernel_constants[];\n";
  string definitions;
  for (int row = 0; row < std::ssize(kernel.functions); row++) {
    const KernelFunction& function = kernel.functions[row];
    declarations += "OmObject* " + operation(row) + emit_parameters(function, "OmObject* ") +
                    ";  // " + function.name + "\n" + emit_trusting_signature(function, row) +
                    ";\n";
    if (function.is_inline) {
      definitions += "\n// " + function.name + "\n" + emit_trusting_version(kernel, row);
    }
  }
  return declarations + definitions;
}

string emit_constants(const Kernel& kernel) {
  string size = to_string(kernel.constants.size());
  string code = "OmObject* kernel_constants[" + size + "];\n\n" +
                "void initialize_kernel_constants() {\n" +
                "static constexpr struct { bool is_symbol; const char* text; } constants[] = {\n";
  for (const auto& [is_symbol, text] : kernel.constants) {
    code += (is_symbol ? "{true, " : "{false, ") + quote(text) + "},\n";
  }
  return code +
         "};\nOmObject** slot = kernel_constants;\nfor (auto [is_symbol, text] : constants) " +
         "*slot++ = is_symbol ? compiled_intern_symbol(text) : "
         "create_om_string_with_intern(text);\n}\n";
}

string emit_table(const Kernel& kernel) {
  string natives;
  string rows;
  for (int row = 0; row < std::ssize(kernel.functions); row++) {
    const KernelFunction& function = kernel.functions[row];
    const string& name = function.name;
    string native = "ck_" + to_string(row);
    natives += "static OM_DEFINE_NATIVE_FUNCTION(" + native + ", " + operation(row) + ")  // " +
               name + "\n";
    // The fields of a KernelBindingRow, by name, so that the compiler holds them to its own.
    std::vector<string> fields = {
        ".name = " + quote(name), ".native_function = " + native,
        is_redefined_by_kernel(name) ? ".is_trusted = false" : ".is_trusted = true"};
    // A function that runs nothing but primitives and such functions can run in evaluated code.
    if (function.keeps_trust && !is_redefined_by_kernel(name)) {
      fields.push_back(".prepare_in_place = KernelInPlace<" + operation(row) + ", " +
                       trusting(row) + ">::prepare");
    }
    // One that only thaws its continuation, or hands it on to one that confines it, can run it in
    // the frame of the evaluated code.
    if (function.confines_continuation) {
      fields.push_back(".prepare_continuation = ContinuingInPlace<" + operation(row) + ", " +
                       trusting(row) + ">::prepare");
    }
    rows += "create_kernel_binding<" + operation(row) + ">({" + join(fields) + "}),\n";
  }
  return emit_constants(kernel) + "\n" + natives +
         "\nstd::span<const KernelBinding> get_kernel_bindings() {\n" +
         "static const KernelBinding bindings[] = {\n" + rows + "};\nreturn bindings;\n}\n";
}

// Each function goes to the unit that is shortest so far.
std::vector<string> emit_units(const Kernel& kernel, int unit_count) {
  std::vector<string> units(unit_count);
  for (int row = 0; row < std::ssize(kernel.functions); row++) {
    *std::ranges::min_element(units, {}, &string::size) += emit_function(kernel, row);
  }
  return units;
}

void write_file(const std::filesystem::path& path, const string& code) {
  std::ofstream file(path);
  file << notice << code << std::flush;
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void emit_kernel(const Kernel& kernel, const std::filesystem::path& directory, int unit_count) {
  const string include = "#include \"kernel.h\"\n";
  std::filesystem::create_directories(directory);
  write_file(directory / "kernel.h", emit_header(kernel));
  write_file(directory / "table.cpp", include + emit_table(kernel));
  int number = 0;
  for (const string& unit : emit_units(kernel, unit_count)) {
    write_file(directory / ("unit_" + to_string(++number) + ".cpp"), include + unit);
  }
}
