#include "c/object.h"
#include "c/symbol.h"
#include "support.h"

TEST(Evaluator, Conditionals) {
  expect_results({
      {"(if false (undefined) 2)", "2"},
      {"(if 1 2 3)", "! Test should be a boolean value"},
      {"(if true 2)", "! Wrong number of arguments passed to function"},
      {"(if true 1 (if))", "1"},
      {"(cons (and false (undefined)) (or true (undefined)))", "[false | true]"},
      {"(and true 5)", "! Arguments should be boolean values"},
      {"(if (and true (or false 5)) 1 2)", "! Arguments should be boolean value"},
      {"(cond (false 1) ((= 1 1) 2) malformed)", "2"},
      {"(cond)", "! Wrong number of arguments passed to cond"},
      {"(cond (false 1))", "! No true case found for cond"},
      {"(cond (false 1) 5)", "! Cond case should be a list"},
      {"(cond (true))", "! Wrong number of arguments for a case"},
      {"(cond (5 1))", "! Case test should be a boolean value"},
  });
}

TEST(Evaluator, Scopes) {
  expect_results({
      {"(let X 1 (cons (let X 2 X) X))", "[2 | 1]"},
      {"(defun peek () X) (let X 1 (peek))", "X"},
      {"(let X 1 (let F (lambda Y (freeze (cons X Y))) (let X 2 ((F X)))))", "[1 | 2]"},
      {"(defun twice (X X) X) (twice 1 2)", "2"},
      {"(let if + (if 1 2))", "3"},
      {"(let 5 (simple-error \"first\") X)", "! first"},
      {"(let 5 1 X)", "! Let variable should be a symbol"},
      {"(lambda 5 X)", "! Lambda parameter should be a symbol"},
      {"(defun f (X 5) X)", "! Function parameters should be symbols"},
      {"(defun f X X)", "! Function parameters should be a list"},
      {"(defun 5 () X)", "! Function name should be a symbol"},
      {"(type (c.quote (a b)) (undefined))", "[a b]"},
  });
}

TEST(Evaluator, FormsThatTurnUpAtRunTimeSeeTheVariables) {
  expect_results({
      {"(let S 5 (eval-om (intern \"S\")))", "5"},
      {"(let S 5 ((freeze (eval-om (intern \"S\")))))", "5"},
      {"(let S 5 ((eval-om (c.quote (lambda X (+ X S)))) 1))", "6"},
      {"(let F if (let X 1 (F true X (undefined))))", "1"},
      {"(let X 1 ((hd (cons let ())) Y 2 (+ X Y)))", "3"},
  });
}

TEST(Evaluator, Application) {
  expect_results({
      {"(defun pair (X Y) (cons X Y)) (((pair) 1) 2)", "[1 | 2]"},
      {"((pair) 1 2)", "[1 | 2]"},
      {"(pair 1)", "#<Closure {0x{*}} [lambda G__{*} [pair G__{*} G__{*}]]>"},
      {"(defun adder (X) (lambda Y (+ X Y))) (adder 1 2)", "3"},
      {"(defun name () cons?) (name 1)", "false"},
      {"(let F pair (F 1 2))", "[1 | 2]"},
      {"(pair 1 2 3)", "! [1 | 2] should be a function object in [[[#<Closure {*}> 1] 2] 3]"},
      {"(1 2)", "! 1 should be a function object in [1 2]"},
      {"(missing (simple-error \"later\"))", "! Function missing is undefined"},
      {"((freeze 1) 2)", "! Wrong number of arguments passed to function"},
      {"((lambda X X))", "! Wrong number of arguments passed to function"},
      {"(defun many (A B C D E F G H I J K L) (freeze (c.mcons A B C D E F G H I J K L)))"
       "((many 1 2 3 4 5 6 7 8 9 10 11 ()))",
       "[1 2 3 4 5 6 7 8 9 10 11]"},
  });
}

TEST(Evaluator, CurryingEvaluatesTheHeadOnce) {
  expect_results({
      {"(set n 0) (defun pick (F) (let N (set n (+ (value n) 1)) F))", "pick"},
      {"(defun maker () (lambda X X)) (c.mcons (((pick +) 1) 2) ((pick maker) 5) (value n))",
       "[3 5 | 2]"},
  });
}

TEST(Evaluator, CodeThatHasRunSeesLaterDefinitions) {
  expect_results({
      {"(defun g (X) 1) (defun f (X) (if (< (hd X) 5) (+ (g X) (hd (tl X))) no))", "f"},
      {"(f (c.quote (1 2)))", "3"},
      {"(defun g (X) 10) (f (c.quote (1 2)))", "12"},
      {"(defun + (X Y) (cons X Y)) (f (c.quote (1 2)))", "[10 | 2]"},
      {"(defun tl (X) X) (f (c.quote (1 2)))", "[10 | 1]"},
      {"(defun g (X Y) 0) (f (c.quote (1 2)))", "[#<Closure {*}> | 1]"},
      {"(defun < (X Y) false) (f (c.quote (1 2)))", "no"},
  });
}

TEST(Evaluator, CurriedCallsOfEveryShape) {
  expect_results({
      {"(defun two (F) ((F 1) 2)) (defun chain (Z) (lambda X (lambda Y (c.mcons X Y Z))))",
       "chain"},
      {"(two (chain 3))", "[1 2 | 3]"},
      {"(two (lambda X (let Y X (lambda X (cons X Y)))))", "[2 | 1]"},
      {"((two (lambda X (lambda Y (lambda Z (c.mcons X Y Z))))) 3)", "[1 2 | 3]"},
      {"(two cons)", "[1 | 2]"},
      {"(two (lambda lambda (lambda Y Y)))", "! 1 should be a function object in [lambda Y Y]"},
      {"(two (lambda X X))", "! 1 should be a function object in [[F 1] 2]"},
  });
}

TEST(Evaluator, LocalFunctionsActLikeClosures) {
  expect_results({
      {"(let X 1 (let F (lambda A (lambda B (c.mcons X A B))) (let X 2 (let Y 3 ((F Y) X)))))",
       "[1 3 | 2]"},
      {"(let F (lambda A (+ A 1)) (let X 10 (+ (F 1) (+ X (F 2)))))", "15"},
      {"(let F (lambda A A) (let G (lambda B (F (+ B 1))) (G (G 1))))", "3"},
      {"(let X 1 (let F (freeze X) (let X 2 (let G (freeze (F)) (cons (G) (= F F))))))",
       "[1 | true]"},
      {"(let F (lambda A (simple-error \"out\")) (trap-error (F 1) (lambda E caught)))", "caught"},
      {"(let F (lambda A A) (eval-om (c.quote (F 1))))", "1"},
  });
}

TEST(Evaluator, FrozenCallsOfLocalFunctions) {
  expect_results({
      // The body sees the names where the function was made, and its parameters hide them.
      {"(let X 1 (let F (lambda A (lambda B (c.mcons X A B))) (let X 2 (let Y 3 "
       "((freeze ((F Y) X)))))))",
       "[1 3 | 2]"},
      {"(let A 1 (let F (lambda A (cons A A)) (let B 2 ((freeze (F B))))))", "[2 | 2]"},
      {"(let G (lambda A (+ A 1)) (let F (lambda A (G A)) (let B 2 ((freeze (F B))))))", "3"},
      {"(let F (lambda A (lambda B (eval-om (c.quote (cons A B))))) (let B 2 ((freeze ((F B) "
       "B)))))",
       "[2 | 2]"},
      // Each thaw runs the body again, and the closure still shows what was written.
      {"(let F (lambda A (cons A ())) (let B 2 (let Z (freeze (F B)) (cons (Z) (Z)))))", "[[2] 2]"},
      {"(let F (lambda A A) (let B 2 (freeze (F B))))", "#<Closure {0x{*}} [lambda [F B]]>"},
      {"(let F (lambda A (lambda B A)) (let B 2 ((freeze (F B)))))", "#<Closure {*}>"},
  });
}

// A `let` whose value ends in a call may let that call take over the frame; the body must still
// see the variables that were bound before the value ran.
TEST(Evaluator, TheValueOfALetMayTakeOverTheFrame) {
  expect_results({
      {"(defun three (A B C) (c.mcons A B C ())) (defun f (X Y) (let Z (three Y Y Y) (cons X Z)))"
       "(f 1 2)",
       "[1 2 2 2]"},
      {"(defun sum (N) (if (= N 0) 0 (let R (sum (- N 1)) (+ R N)))) (sum 100000)", "5000050000"},
      {"(defun h (X F) (let Y (F) (cons X Y))) (h 1 (freeze (let A 5 (let B 6 (three A B A)))))",
       "[1 5 6 5]"},
      {"(defun t (X Y) (let Z (trap-error (simple-error \"no\") (lambda E (three Y Y Y))) (cons X "
       "Z)))"
       "(t 1 2)",
       "[1 2 2 2]"},
      {"((lambda X (let Y (intern X) (cons X Y))) \"s\")", "[\"s\" | s]"},
      // A value that calls nothing by name still gives its value back once the call is rebound.
      {"(defun k (X) (let Y (+ X 1) (cons X Y))) (k 1)", "[1 | 2]"},
      {"(defun + (A B) (three B B B)) (k 1)", "[1 1 1 1]"},
  });
}

TEST(Evaluator, Traps) {
  expect_results({
      {"(trap-error (simple-error \"a\") (lambda E (error-to-string E)))", "\"a\""},
      {"(trap-error 1 (undefined))", "1"},
      {"(trap-error (simple-error \"a\") (lambda E E))", "#<Exception {0x{*}} a>"},
      {"(trap-error (simple-error \"a\") error-to-string)", "\"a\""},
      {"(trap-error (simple-error \"a\") (lambda E (simple-error \"b\")))", "! b"},
      {"(cons (trap-error 1 (lambda E inner)) (simple-error \"after\"))", "! after"},
      {"(trap-error (simple-error \"a\") 5)", "! 5 should be a function object in {*}"},
  });
}

TEST(Loops, WrittenLoops) {
  expect_results({
      {"(c.loop (X 0 Y ()) (if (= X 3) Y (c.recur (+ X 1) (cons X Y))))", "[2 1 0]"},
      {"(let X 5 (c.loop (X 1 Y (let Z X Z)) (cons X Y)))", "[1 | 5]"},
      {"(defun again (X) (c.recur X)) (c.loop (X 0) (if (= X 3) X (again (+ X 1))))", "3"},
      {"(c.loop (X 0) (if (= X 1) (simple-error \"out\") (trap-error (c.recur 1) (lambda E in))))",
       "! out"},
      {"(c.recur 1)", "! Empty loop frame"},
      {"(c.loop (X 1) (c.recur 1 2))", "! Wrong number of arguments for c.recur"},
      {"(c.loop (X 1 Y) X)", "! Odd number of c.loop bindings"},
      {"(c.loop (1 1) X)", "! c.loop parameter should be a symbol"},
      {"(c.loop X X)", "! c.loop bindings should be a list"},
  });
}

TEST(Loops, EachIterationBindsAfresh) {
  expect_results({
      {"(defun thunks (N L) (if (= N 0) L (thunks (- N 1) (cons (freeze N) L))))"
       "(let L (thunks 2 ()) (cons ((hd L)) ((hd (tl L)))))",
       "[1 | 2]"},
      {"(c.loop (N 0 F none) (if (= N 2) (F) (c.recur (+ N 1) (freeze N))))", "1"},
  });
}

// A hundred million steps would take several times the stack if each kept a frame.
TEST(Loops, TailCallsTakeNoStack) {
  SKIP_UNLESS_LARGE();
  expect_results({
      {"(defun down (N) (cond ((= N 0) done) ((> N 0) (down (- N 1))) (true (fault down))))"
       "(down 100000000)",
       "done"},
      {"(defun even (N) (if (= N 0) true (let M (- N 1) (odd M 1 2))))"
       "(defun odd (N A B) (if (= N 0) false ((lambda M (even M)) (- N 1))))"
       "(even 50000001)",
       "false"},
  });
}

TEST(Rewriting, StoredBodies) {
  const Case cases[] = {
      {"(X) (if X 0 (f (g X)))", "[G__1] [c.loop [X G__1] [if X 0 [c.recur [g X]]]]"},
      {"() (cond (a (let Y 1 (f))))", "[] [c.loop [] [cond [a [let Y 1 [c.recur]]]]]"},
      {"(X) (if (f X) 1 2)", "[X] [if [f X] 1 2]"},
      {"(X) (if X (f 1) (f 2))", "[X] [if X [f 1] [f 2]]"},
      {"(X) (do (g X) (f X))", "[X] [do [g X] [f X]]"},
      {"(X) (cons 1 (cons (tl (tl X)) X))", "[X] [c.mcons 1 [c.nth-tl 2 X] X]"},
      {"(X) (cons 1 (cons 2))", "[X] [cons 1 [cons 2]]"},
      {"(X) (hd (hd (tl (tl X))))", "[X] [c.nth-hd 2 [c.nth-tl 2 X]]"},
      {"(X) (hd (hd (g (tl (tl X)))))", "[X] [hd [hd [g [c.nth-tl 2 X]]]]"},
      {"(X) (hd (hd (cons A (g X))))", "[X] [hd [hd [cons A [g X]]]]"},
      {"(X) (hd (hd (hd A B)))", "[X] [c.nth-hd 2 [hd A B]]"},
      {"(X) (c.quote (hd (hd X)))", "[X] [c.quote [hd [hd X]]]"},
      {"(X) (c.loop (hd (hd (hd X))) 1)", "[X] [c.loop [hd [c.nth-hd 2 X]] 1]"},
  };
  for (auto [definition, stored] : cases) {
    std::string form = std::string("(defun f ") + definition + ")";
    std::string written = run_omnel("(set source (c.quote " + form + "))");
    EXPECT_EQ(run_omnel("(eval-om (value source)) (value source)"), written);
    std::string printed =
        om_object_to_string(get_om_symbol_function(get_or_create_symbol_by_name_c("f")));
    EXPECT_EQ(printed.substr(printed.find("[function ")),
              std::string("[function ") + stored + "]>");
  }
}

TEST(Rewriting, MalformedBodiesAreRefused) {
  expect_results({
      {"(defun f (X Y) (if X Y (f Y)))", "! Wrong number of arguments for function application"},
      {"(defun f (X) (if X 1))", "! Wrong number of arguments for if expression"},
      {"(defun f (X) (cond ((f X) 1) 2))", "! Cond case should be a list"},
      {"(defun f (X) (let 1 2 3))", "! Let variable should be a symbol"},
      {"(f 1)", "! Function f is undefined"},
  });
}
