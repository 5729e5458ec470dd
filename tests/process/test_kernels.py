"""The native kernel and the evaluated one take the same things on trust, and a program that rebinds
a function of the kernel sees the same calls of it in both."""
import unittest

from support import BUILD, PROGRAM, ProcessTest, SkipNotingRunner, run

PROGRAMS = [PROGRAM, BUILD / "veskrun-evaluated"]

# Each counts its calls in `calls` and then does its work.
COUNTING = {
    "vesk.incinfs": "(eval-om [defun vesk.incinfs [] [do [set calls [+ 1 [value calls]]]"
                    " [set vesk.*infs* [+ 1 [value vesk.*infs*]]]]])",
    "vesk.demod": "(define vesk.demod X -> (do (set calls (+ 1 (value calls))) X))",
}

# Each term but the last can be typed in two ways, and the last, which names a type, is a slip.
SEARCH = ("(define slip {(number * number) --> (list number)}"
          ' (@p X Y) -> [X (+ X Y) X (+ X Y) (type "s" number)])')


class Rebinding(ProcessTest):
    def test_a_rebound_function_of_the_typing_rules_is_called_as_if_every_rest_ran_again(self):
        for program in PROGRAMS:
            for name, counting in COUNTING.items():
                with self.subTest(program=program.name, function=name):
                    answers = []
                    for recall in ["true", "false"]:
                        lines = ["(set calls 0)", counting, f"(set vesk.*recall-failures* {recall})",
                                 "(tc +)", SEARCH, "(tc -)", "(value calls)"]
                        ending = run("\n".join(lines) + "\n", command=program)
                        self.assertEqual((ending.status, ending.errors), (0, ""))
                        answers.append(ending.answers[-4:-1])
                    refused, _, calls = answers[0]
                    self.assertEqual(refused, "type error in rule 1 of slip")
                    self.assertEqual(answers[0], answers[1])
                    self.assertGreater(int(calls), 0)

    def test_synonyms_give_back_the_trust_that_a_redefinition_took(self):
        for program in PROGRAMS:
            with self.subTest(program=program.name):
                self.assert_answers(
                    ["(vesk.kernel-intact?)", "(define vesk.demod X -> X)", "(vesk.kernel-intact?)",
                     "(synonyms count number)", "(vesk.kernel-intact?)",
                     "(eval-om [defun vesk.lazyderef [x b] [if [vesk.pvar? x] [vesk.chain-end x b 0] x]])",
                     "(vesk.kernel-intact?)"],
                    ["true", "(fn vesk.demod)", "false", "synonyms", "true", "vesk.lazyderef", "false"],
                    command=program)


if __name__ == "__main__":
    unittest.main(testRunner=SkipNotingRunner)
