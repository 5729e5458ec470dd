#include <sstream>

#include "c/compiled_kernel.h"
#include "c/repl.h"
#include "support.h"

class NativeKernel : public testing::Test {
  void SetUp() override { load_vesk_om_files(); }
};

TEST_F(NativeKernel, EveryRowOfTheTableIsBoundInOrder) {
  std::span bindings = get_kernel_bindings();
  std::istringstream table(read_file(VESK_SOURCE_DIR "/src/generator/binding_table.txt"));
  std::size_t row = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    const KernelBinding& binding = bindings[row++];
    OmObject* function = get_om_symbol_function(compiled_intern_symbol(binding.name));
    ASSERT_TRUE(is_primitive_om_function(function)) << line;
    EXPECT_EQ(get_om_function_primitive_function(function)->native_function,
              binding.native_function);
    EXPECT_EQ(binding.name + (" " + std::to_string(get_om_function_parameter_size(function))),
              line);
  }
  EXPECT_EQ(row, 686u);
  for (const KernelBinding& auxiliary : bindings.subspan(row)) {
    EXPECT_TRUE(std::string_view(auxiliary.name).starts_with("vesk.")) << auxiliary.name;
  }
}

TEST_F(NativeKernel, NeverCurriesAndHasItsOwnMessages) {
  expect_results({
      {"(map not (cons true ()))", "! Object is not callable"},
      {"(map (freeze 1) (cons 1 ()))", "! Closure takes no argument"},
      {"(thaw (lambda X X))", "! Wrong number of arguments"},
      {"(fail-if (lambda X 1) 2)", "! {*} test is not boolean"},
      {"(not 1)", "! if test is not boolean"},
      {"(defun vesk.reverse-help (X) X) (reverse ())",
       "! Wrong number of arguments passed to function"},
  });
}

TEST_F(NativeKernel, AppliesByNameAndByValue) {
  auto apply = [](const char* call) {
    return for_each_form(call, [](OmObject* form) {
      OmObject* head = get_head_om_list(form);
      Vector* arguments = om_list_to_vector(get_tail_om_list(form));
      return is_om_symbol(head) ? apply_om_symbol_values(head, arguments)
                                : apply_om_function_values(om_eval(head), arguments);
    });
  };
  EXPECT_EQ(apply("(append (1) (2))"), "[1 2]");
  EXPECT_EQ(apply("(append (1))"), "! Wrong number of arguments passed to function");
  EXPECT_EQ(apply("(missing 1)"), "! Function is undefined: missing");
  EXPECT_EQ(apply("((lambda X (lambda Y (cons X Y))) 1 2)"), "[1 | 2]");
  EXPECT_EQ(apply("((lambda X X) 1 2)"), "! Too many arguments to closure");
}

TEST_F(NativeKernel, SeesEveryRebinding) {
  expect_results({
      {"(defun vesk.reverse-help (X Y) replaced) (reverse ())", "replaced"},
      {"(defun f (X) (do (not X) (thaw (freeze 1)))) (f true)", "1"},
      {"(defun thaw (X) 2) (defun not (X) X) (f 5)", "2"},
      {"(defun do (X Y) (cons X Y)) (f 5)", "[5 | 2]"},
      // The new definition takes over in the middle of the native loop.
      {"(defun next (X) (let Name (defun vesk.fix-help (F X Y) stopped) (+ X 1)))"
       "(fix (lambda X (if (< X 3) (+ X 1) (next X))) 0)",
       "stopped"},
      {"(defun + (X Y) 42) (sum (cons 1 ()))", "42"},
  });
}

TEST_F(NativeKernel, SmallFunctionsRunInPlaceUntilRebound) {
  expect_results({
      {"(defun g (X) (if (vesk.pvar? X) yes no)) (defun h (X) (vesk.pvar? X)) (cons (g 1) (h 1))",
       "[no | false]"},
      // What it calls, and then the function itself.
      {"(defun vesk.tagged? (X Y) true) (cons (g 1) (h 1))", "[yes | true]"},
      {"(defun vesk.pvar? (X) maybe) (h 1)", "maybe"},
      {"(g 1)", "! Test should be a boolean value"},
  });
}

TEST_F(NativeKernel, DoAndThawPassTheTailPositionOn) {
  SKIP_UNLESS_LARGE();
  EXPECT_EQ(run_omnel("(defun down (N) (do N (thaw (freeze (if (= N 0) done (down (- N 1)))))))"
                      "(down 50000000)"),
            "done");
}

TEST_F(NativeKernel, RecursesAMillionDeepAndRaisesBeyondTheStack) {
  SKIP_UNLESS_LARGE();
  run_omnel(
      "(defun upto (N L) (if (= N 0) L (upto (- N 1) (cons N L)))) (set l (upto 1000000 ())) 0");
  const char* work = "(length (reverse (map (lambda X X) (append (value l) (value l)))))";
  EXPECT_EQ(run_omnel(work), "2000000");
  stack_limit = get_stack_pointer() - (std::size_t{1} << 20);
  EXPECT_EQ(run_omnel(work), "! Stack overflow");
}

TEST_F(NativeKernel, ReadsAFlatListInStackThatDoesNotGrowWithItsLength) {
  SKIP_UNLESS_LARGE();
  ScratchDirectory scratch;
  std::string zeros;
  for (int count = 0; count < 50000; count++) zeros += "0 ";
  // The last element of the third is rewritten by a macro, and so compared with what it was.
  write_file("flat.vesk", "[" + zeros + "] (" + zeros + ") [" + zeros + "(@p 1 2 3)]");
  write_file("deep.vesk", std::string(50000, '[') + std::string(50000, ']'));
  run_omnel("(defun spine (Form N) (if (cons? Form) (spine (hd (tl (tl Form))) (+ N 1)) N))");
  const char* lengths =
      "(map (lambda Form (if (= (hd Form) cons) (spine Form 0) (length Form)))"
      " (read-file \"flat.vesk\"))";
  stack_limit = get_stack_pointer() - (std::size_t{1} << 20);
  EXPECT_EQ(run_omnel(lengths), "[50000 50000 50001]");
  EXPECT_EQ(run_omnel("(read-file \"deep.vesk\")"), "! Stack overflow");
  EXPECT_EQ(run_omnel(lengths), "[50000 50000 50001]");
}
