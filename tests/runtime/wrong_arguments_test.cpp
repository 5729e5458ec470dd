// Applies every primitive and every kernel function to values of every kind.

#include <algorithm>
#include <random>
#include <vector>

#include "c/compiled_kernel.h"
#include "c/repl.h"
#include "sandbox.h"
#include "support.h"

namespace {

using namespace std::chrono_literals;

// Each is evaluated anew for every call, since the call before may have changed a vector.
// clang-format off
constexpr const char* samples[] = {
    "0", "1", "-1", "256", "4611686018427387903", "-4611686018427387904", "9223372036854775807",
    "-9223372036854775808", "2.0", "-0.5", "(value tiny)", "(value huge)", "(value infinity)",
    "(- 0 (value infinity))", "(- (value infinity) (value infinity))",
    "true", "false", "a", "X", "+", "out", "vesk.fail!", "(intern \"\")", "\"\"", "\"a ~A\"",
    "()", "(cons a b)", "(c.quote (1 2))", "(c.quote (()))", "(c.quote (a (X) \"b\"))",
    "(cons (cons X 1) (cons () 2))",
    "(absvector 0)", "(absvector 3)", "(vector 0)", "(vector 2)", "(@p a (@v 1 (vector 0)))",
    "(vesk.make-prolog-variable 1)", "(address-> (absvector 1) 0 vesk.tuple)",
    "(address-> (absvector 2) 0 9223372036854775807)", "(address-> (absvector 2) 0 0.5)",
    "(address-> (absvector 2) 0 (value infinity))", "(let V (vector 1) (vector-> V 1 V))",
    "(lambda X X)", "(lambda X (lambda Y true))", "(freeze true)",
    "(trap-error (simple-error \"a\") (lambda E E))",
    "(stinput)", "(stoutput)", "(value closed-in)", "(value closed-out)",
};
// clang-format on

constexpr const char* preparation = R"(
  (set tiny (vesk.parse-decimal "5e-324"))
  (set huge (vesk.parse-decimal "1e308"))
  (set infinity (* 2 (value huge)))
  (close (set closed-in (open "/dev/null" in)))
  (close (set closed-out (open "/dev/null" out))))";

constexpr std::size_t sample_count = std::size(samples);

OmObject* sample_forms[sample_count];

// Each round passes every sample in every position, and all the rounds together pass every pair of
// samples as the first two arguments.
std::size_t count_calls(OmSize arity, std::size_t rounds) {
  return arity == 0 ? 1 : arity == 1 ? sample_count : rounds * sample_count;
}

// The indices of the samples that the call passes.
std::vector<std::size_t> choose_samples(OmSize arity, std::size_t call) {
  std::size_t round = call / sample_count;
  std::vector<std::size_t> chosen{0, round};
  std::minstd_rand random(round + 1);
  while (std::ssize(chosen) < arity) chosen.push_back(random());
  chosen.resize(arity);
  for (std::size_t& index : chosen) index = (index + call) % sample_count;
  return chosen;
}

void make_call(OmObject* name, const std::vector<std::size_t>& chosen) {
  Outcome outcome = run_trapped([&] {
    ListBuilder arguments;
    for (std::size_t index : chosen) append_element(&arguments, om_eval(sample_forms[index]));
    return apply_om_symbol_values(name, om_list_to_vector(finish_list(&arguments)));
  });
  if (is_null(outcome.value) && is_null(outcome.exception)) std::abort();
}

std::string describe_call(OmObject* name, const std::vector<std::size_t>& chosen) {
  std::string text = "(" + std::string(get_om_symbol_text(name));
  for (std::size_t index : chosen) text += std::string(" ") + samples[index];
  return text + ")";
}

// Whether every call has to return or raise. The kernel's own helpers trust their counts, and two
// of the functions that users call can be asked to go on for ever.
bool must_come_back([[maybe_unused]] std::string_view name) {
#ifdef VESK_PROCESS_HEAP
  return false;  // Waiting for the long calls would take too much of a heap that only grows.
#else
  return !name.starts_with("vesk.") && name != "nl" && name != "fix";
#endif
}

// No call may crash, whether or not it has to come back.
void try_calls(OmObject* name, bool is_strict) {
  static auto& call = *static_cast<std::size_t*>(allocate_shared(sizeof(std::size_t)));
  OmSize arity = get_om_function_parameter_size(get_om_symbol_function(name));
  std::size_t call_count = count_calls(arity, is_strict ? sample_count : 8);
  int endless_calls = 0;
  // A call that ends its sandbox leaves its number behind, and a new one goes on from the next.
  for (call = 0; call < call_count && endless_calls < 3; call++) {
    Ending ending = run_in_sandbox([&] {
      stack_limit = std::max(stack_limit, get_stack_pointer() - (std::size_t{64} << 10));
      for (; call < call_count; call++) {
        limit_time(is_strict ? 5s : 20ms);
        make_call(name, choose_samples(arity, call));
      }
    });
    if (ending == ENDING_ORDERLY && call == call_count) return;
    std::string culprit = describe_call(name, choose_samples(arity, call));
    ASSERT_NE(ending, ENDING_CRASH) << culprit << " crashed";
    EXPECT_FALSE(is_strict) << culprit << " did not come back";
    if (ending == ENDING_OUT_OF_TIME) endless_calls++;
  }
}

}  // namespace

class WrongArguments : public testing::Test {
  void SetUp() override {
    load_vesk_om_files();
    ASSERT_EQ(run_omnel(preparation), "[]");
    static OmObject* form;
    for (std::size_t index = 0; index < sample_count; index++) {
      std::string result = for_each_form(samples[index], [](OmObject* read) {
        om_eval(form = read);
        return get_empty_om_list();
      });
      ASSERT_EQ(result, "[]") << samples[index];
      sample_forms[index] = form;
    }
  }
};

TEST_F(WrongArguments, Primitives) {
  for (OmObject* name : elements_of(om_primitive_names())) {
    try_calls(name, get_om_symbol_text(name) != "vesk.exit");
  }
}

TEST_F(WrongArguments, KernelFunctions) {
  for (const KernelBinding& binding : get_kernel_bindings()) {
    try_calls(*binding.symbol, must_come_back(binding.name));
  }
}
