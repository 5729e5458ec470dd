"""Very large input, and running out of stack, memory and files. The prompt outlives them all."""
import os
import resource
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor
from resource import RLIMIT_AS, RLIMIT_NOFILE, RLIMIT_STACK

from support import (MEGABYTE, PROGRAM, PROMPT, ROOT, SECONDS, MemoryGroup, ProcessTest,
                     SkipNotingRunner, large, limiting, peak_megabytes, require, run)

MILLION = 1_000_000
OVERFLOW = "Stack overflow"
TOO_LONG = "maximum inferences exceeded"
NO_CELLS = "Vector index is out of bound"
NO_MEMORY = "Out of memory"


@large
class Size(ProcessTest):
    def test_a_source_file_of_five_megabytes(self):
        # The macro takes a pass over the whole package for each step that it counts down.
        source = "(defmacro count-down [count 0] -> 0 [count N] -> [count (- N 1)])"
        definitions = "".join(f"""
            (define add-{number}
              [] Sums -> (reverse Sums)
              [X | Xs] Sums -> (let Sum (+ X {number}) (add-{number} Xs [Sum | Sums])))"""
                              for number in range(34_000))
        self.assertGreater(len(definitions), 5 * MILLION)
        self.assert_answers(
            [source, '(load "big.vesk")', "(big.add-33999 [1 2] [])"], ["[34000 34001]"],
            files={"big.vesk": f"(package big [count] (count 100) {definitions})"})

    def test_huge_lines(self):
        word = "a" * MILLION
        for title, line, answer in [
            ("brackets", "[" * MILLION + "]" * MILLION, None),
            ("calls", "(+ 1 " * MILLION + "0" + ")" * MILLION, str(MILLION)),
            ("comments", "\\*" * 100_000 + "*\\" * 100_000 + " 7", "7"),
            ("string", f'"{word}"', None),
            ("symbol", word, None),
        ]:
            with self.subTest(title):
                self.assert_answers([line], [answer or line])

    def test_a_procedure_of_thousands_of_facts(self):
        # A procedure tries each clause in the place of the one before it, so the code of its last
        # clause lies thousands of lists deep.
        count = 3000
        rows = "".join(f"n{row} n{(7 * row + 3) % count} {row} <--;\n" for row in range(count))
        self.assert_answers(
            ['(load "edges.vesk")', "(prolog? (edge n5 Y N) (return [Y N]))",
             "(prolog? (edge X n3 _) (return X))", "(prolog? (edge n2999 n2996 N) (return N))",
             "(prolog? (edge n7 n7 _))", "(prolog? (findall N (edge _ _ N) Ns) (return (length Ns)))"],
            ["[n38 5]", "n0", "2999", "false", "3000"],
            files={"edges.vesk": f"(defprolog edge\n{rows})"})

    def test_a_long_list_in_brackets_is_read_in_a_small_stack(self):
        # Less address space means a smaller stack, here of 16 MB, which the cons form of the list
        # once filled while it was read.
        count = 150_000
        digits = " ".join(str(number % 10) for number in range(count))
        self.assert_answers(
            ["(define spine [cons _ Rest] N -> (spine Rest (+ N 1)) _ N -> N)",
             '(let Forms (read-file "flat.vesk") [(length Forms) (spine (hd Forms) 0)])'],
            ["(fn spine)", f"[1 {count}]"],
            files={"flat.vesk": f"[{digits}]"}, limits={RLIMIT_AS: 64 * MEGABYTE})

    def test_a_hundred_thousand_lines(self):
        numbers = [str(number) for number in range(100_000)]
        self.assert_answers([*numbers, "!7"], [*numbers, "7\n7"])


@large
class TypedData(ProcessTest):
    """The verdict on large typed data does not depend on its size."""

    def test_large_data_of_its_own_type(self):
        numbers = " ".join(str(number) for number in range(10_000))
        many = " ".join(str(number) for number in range(40_000))
        nested = "[" * 3_000 + "{}" + "]" * 3_000
        variables = " ".join(f"X{number}" for number in range(300))
        lists = "(datatype nums ___ [] : nums; X : number; Y : nums; ___ [X | Y] : nums;)"
        nests = "(datatype nests ___ [] : nest; X : nest; ___ [X] : nest;)"
        typed = "(tc +)"
        for title, lines, good, bad in [
            ("a literal of a user list type", [lists, typed],
             f"(type [{numbers}] nums)", f'(type [{numbers} "a"] nums)'),
            ("a term nested deep", [nests, typed],
             "(type {} nest)".format(nested.format("[]")), "(type {} nest)".format(nested.format("a"))),
            ("a pattern of many variables",  [typed],
             f"(define many {{(list number) --> (list number)}} [{variables}] -> [{variables}])",
             f"(define wrong {{(list number) --> (list string)}} [{variables}] -> [{variables}])"),
            ("a rule after one that holds a long list", [typed],
             f"(define two {{number --> (list number)}} 0 -> [{many}] N -> [N])",
             f"(define wrong {{number --> (list number)}} 0 -> [{many}] N -> [N a])"),
        ]:
            with self.subTest(title):
                ending = run("\n".join([*lines, good, bad, "(output \"alive\")\n"]))
                accepted, refused = ending.answers[-4:-2]
                self.assertRegex(accepted, r" : (nums|nest|\(number --> \(list number\)\)|"
                                           r"\(\(list number\) --> \(list number\)\))$")
                self.assertRegex(refused, r"^type error( in rule [12] of wrong)?$")
                self.assertRegex(ending.answers[-2], '^alive"alive"')

    def test_a_program_of_thousands_of_definitions_loads_under_the_default_limit(self):
        # Their checks make millions of inferences in all, but only the goal of a form that is not
        # a definition is held to the limit.
        signature = "{(list number) --> number --> number}"
        source = f"(define f0 {signature} _ Acc -> Acc)\n" + "".join(
            f"(define f{n} {signature}\n  [] Acc -> (f{n - 1} [] Acc)\n"
            f"  [X | Xs] Acc -> (f{n} Xs (+ Acc X)) where (> X {n})\n"
            f"  [X | Xs] Acc -> (let Y (* X 2) (f{n - 1} [Y | Xs] (+ Acc 1))))\n"
            for n in range(1, 6000))
        ending = run('(tc +)\n(load "many.vesk")\n(f5999 [1 2 3] 0)\n', files={"many.vesk": source})
        self.assertEqual((ending.status, ending.errors), (0, ""))
        self.assertRegex(ending.answers[-3], r"\ntypechecked in \d{7} inferences\nloaded : symbol$")
        self.assertEqual(ending.answers[-2], "22564 : number")


@large
class Exhaustion(ProcessTest):
    def test_the_depth_of_recursion_does_not_depend_on_the_stack_limit(self):
        self.assert_answers(["(define depth 0 -> 0 N -> (+ 1 (depth (- N 1))))", "(depth 1000000)"],
                            ["1000000"], limits={RLIMIT_STACK: MEGABYTE // 4})

    def test_a_value_that_only_false_could_follow_takes_no_frame(self):
        # Were each step to keep a frame, the stack that this address space allows would not hold them.
        self.assert_answers(["(define down 0 -> true N -> (let R (down (- N 1)) (if (= R false) false R)))",
                             "(down 20000000)"], ["true"], limits={RLIMIT_AS: 1000 * MEGABYTE})

    def test_deep_proofs_one_after_another_take_little_more_memory_than_one(self):
        # Frames over those of an earlier proof must not show the collector what it left there.
        lines = ["(defprolog rev [X | L0] L <-- (rev L0 L1) (app L1 [X] L); [] [] <-- ;)",
                 "(defprolog app [X | L1] L2 [X | L3] <-- (app L1 L2 L3); [] L L <-- ;)",
                 "(define upto 0 -> [] N -> [N | (upto (- N 1))])", "(prolog-memory 2000000)"]
        proof = "(prolog? (rev (receive (upto 1000)) [X | _]) (return X))"
        # The limit on the address space sets the size of the stack, and so where the heap lies
        # beside it. At one of these, large blocks found no room in what the earlier proofs had
        # left free, and the heap grew with each proof.
        for limit in (None, 4_096_000_000, 4_200_000_000):
            with self.subTest(limit=limit):
                peaks = []
                for count in (1, 5):
                    megabytes, answers = peak_megabytes([*lines, *[proof] * count],
                                                        limit and {RLIMIT_AS: limit})
                    self.assertEqual(answers[len(lines):len(lines) + count], ["1"] * count)
                    peaks.append(megabytes)
                self.assertLess(peaks[1], peaks[0] * 1.1)

    def test_endless_recursion_is_an_error_every_time(self):
        typed = ["(tc +)", "(define f {s --> t} X -> X)"]
        for *lines, last, message in [
            ("(define f X -> (+ 1 (f X)))", "(f 0)", OVERFLOW),
            ("(define f X -> (map (fn f) [X]))", "(f 0)", OVERFLOW),
            ("(define f X -> (+ 1 (eval [f X])))", "(f 0)", OVERFLOW),
            ("(defmacro m [f X] -> (macroexpand [f X]))", "(f 0)", OVERFLOW),
            # Each fresh start of an expansion takes a frame, whether its forms cycle or not.
            ("(defmacro m [tick] -> [tock] [tock] -> [tick])", "(tick)", OVERFLOW),
            ("(defmacro m [tick N] -> [tick (+ N 1)])", "(tick 0)", OVERFLOW),
            ("(defcc <f> <f> x;)", "(compile (fn <f>) [x])", OVERFLOW),
            ("(defprolog f X Y <-- (f Y X);)", "(prolog? (f 0 1))", OVERFLOW),
            ("(datatype t X : t; ___ X : t;)", *typed, TOO_LONG),
            ("(datatype t [X] : t; ___ X : t;)", *typed, TOO_LONG),
            # Each step keeps the cells of its variables, which run out before the limit is met.
            ("(datatype t [X] : s >> P; ___ X : s >> P;)", *typed, NO_CELLS),
        ]:
            with self.subTest(lines[0]):
                # Less address space means a smaller stack, which is filled sooner.
                self.assert_answers([*lines, last, last], [message] * 2,
                                    limits={RLIMIT_AS: 1000 * MEGABYTE})

    def test_memory_runs_out_again_and_again(self):
        # Symbols grow the tables that intern them, which must leave room for the collector.
        symbols = "(define fill X -> (fill [(gensym s) | X]))"
        for megabytes, definition in [
            (64, "(define fill X -> (fill [X | X]))"),
            (64, symbols),
            (96, symbols),
            (64, '(define fill X -> (fill (cn X X)))'),
            (64, "(define fill X -> (fill (freeze X)))"),
            (64, "(define fill X -> (absvector 1000000000000))"),
        ]:
            with self.subTest(definition, megabytes=megabytes):
                twice = ['(fill "x")', '(trap-error (fill "x") (/. E (error-to-string E)))']
                self.assert_answers([definition, *twice * 6], [NO_MEMORY, f'"{NO_MEMORY}"'] * 6,
                                    limits={RLIMIT_AS: megabytes * MEGABYTE})

    def test_a_line_that_memory_cannot_hold_is_dropped_whole(self):
        # Read from where it failed, the rest of the line would run out again, or run as code.
        self.assert_answers(["[" + "0 " * 2_000_000 + "]", '(write-to-file "ran.txt" "yes")',
                             '(read-file-as-string "ran.txt")'], [NO_MEMORY, '"yes"', '"yes"'],
                            limits={RLIMIT_AS: 64 * MEGABYTE})

    def test_a_macro_that_makes_its_forms_ever_larger_runs_out_of_memory_at_every_line(self):
        # Each pass makes every node sixteen copies of itself, so that no line settles.
        everything = "(defmacro everything X -> [X X X X X X X X X X X X X X X X])"
        ending = run(f"{everything}\n1\n(+ 1 2)\n", limits={RLIMIT_AS: 64 * MEGABYTE})
        self.assertEqual((ending.status, ending.errors), (0, ""))
        self.assertEqual(ending.answers[1:], [NO_MEMORY] * 2 + [""])

    def test_memory_runs_out_the_same_way_wherever_the_memory_lies(self):
        # The system places the heap and the stack anew at each run, and so decides which words
        # left on the abandoned stack look to the collector like references to what filled it.
        twice = ['(fill "x")', '(trap-error (fill "x") (/. E (error-to-string E)))']
        typed = "\n".join(["(define fill X -> (fill [(gensym s) | X]))", *twice * 6,
                           '(output "alive")\n'])
        with ThreadPoolExecutor(12) as pool:
            endings = list(pool.map(lambda _: run(typed, limits={RLIMIT_AS: 64 * MEGABYTE}),
                                    range(12)))
        for ending in endings:
            self.assertEqual((ending.status, ending.errors), (0, ""))
            self.assertEqual(ending.answers[1:13], [NO_MEMORY, f'"{NO_MEMORY}"'] * 6)
            self.assertRegex(ending.answers[13], '^alive"alive"')

    def test_memory_that_a_global_has_filled_can_be_given_back(self):
        hoard = "(define hoard -> (do (set kept [0 | (value kept)]) (hoard)))"
        self.assert_answers([hoard, *["(set kept [])", "(hoard)", "(hoard)"] * 6],
                            ["[]", NO_MEMORY, NO_MEMORY] * 6, limits={RLIMIT_AS: 64 * MEGABYTE})

    def test_files_that_are_dropped_do_not_count_as_open(self):
        self.assert_answers(
            ['(define drop 0 -> done N -> (do (open "file" in) (drop (- N 1))))',
             '(define hold Streams -> (hold [(open "file" in) | Streams]))',
             "(drop 1000)", "(hold [])", "(drop 1000)"],
            ["done", "Failed to open stream", "done"],
            files={"file": ""}, limits={RLIMIT_NOFILE: 32})


@large
class SmallLimits(ProcessTest):
    """The least memory and stack at which the program can start, and what it does there."""
    ENDLESS = [("(define d N -> (+ 1 (d N)))", "(d 0)"),
               ("(defprolog p X <-- (p [X]);)", "(prolog? (p 0))")]

    def test_every_small_address_space_starts_the_prompt_and_reports_an_overflow(self):
        # A stack too large for what the heap leaves would meet the end of the address space
        # before its own; one too small would leave the heap too little to start in. What the
        # program and its libraries already take, the program reads in /proc/self/statm.
        require(self, "a process file system at /proc")
        cases = [(megabytes, definition, call) for megabytes in range(12, 33)
                 for definition, call in self.ENDLESS]
        with ThreadPoolExecutor(os.cpu_count()) as pool:
            runs = [pool.submit(run, f"{definition}\n{call}\n(+ 1 2)\n",
                                limits={RLIMIT_AS: megabytes * MEGABYTE})
                    for megabytes, definition, call in cases]
            for (megabytes, definition, _), running in zip(cases, runs):
                with self.subTest(definition, megabytes=megabytes):
                    # Skipped where the limit is above the one that the test was given.
                    ending = running.result()
                    self.assertEqual((ending.status, ending.answers[1:3]), (0, [OVERFLOW, "3"]),
                                     ending.errors)

    def test_an_address_space_too_small_to_start_in_is_told_in_the_programs_own_words(self):
        # Below some 7 MiB the loader cannot map the libraries, and says so before the program runs.
        require(self, "a process file system at /proc")
        for megabytes in range(4, 12):
            with self.subTest(megabytes=megabytes):
                ending = run("(+ 1 2)\n", limits={RLIMIT_AS: megabytes * MEGABYTE})
                if "error while loading shared libraries" in ending.errors:
                    continue
                said = ending.errors.splitlines()[-1:]
                self.assertIn((ending.status, ending.answers[:1], said),
                              [(0, ["3"], []), (1, [], [NO_MEMORY]), (1, [], [OVERFLOW])])

    def test_a_stack_of_a_few_pages_starts_the_prompt(self):
        # What runs before the program has a stack of its own must fit in what is left of the
        # process's: here some twelve kilobytes, less the system's random offset. The loader of
        # the libraries needs nearly all of that, and may itself run out, which its account of
        # handing over to the program tells apart.
        environment = {"VESKRUN_HOME": str(ROOT), "LD_DEBUG": "files"}
        # Only the soft limit is lowered: the hard one stays as it was given.
        hard_stack = resource.getrlimit(RLIMIT_STACK)[1]
        reached = 0
        for _ in range(20):
            with tempfile.TemporaryDirectory() as directory:
                done = subprocess.run([PROGRAM], cwd=directory, env=environment, input=b"(+ 1 2)\n",
                                      capture_output=True, timeout=SECONDS,
                                      preexec_fn=limiting({RLIMIT_STACK: (16 << 10, hard_stack)}))
            if b"transferring control" not in done.stderr:
                continue
            reached += 1
            said = done.stderr.decode("latin-1").splitlines()[-1:]
            self.assertIn((done.returncode, PROMPT.split(done.stdout.decode())[1:2]),
                          [(0, ["3\n"]), (1, [])], said)
            if done.returncode:
                self.assertEqual(said, [OVERFLOW])
        if not reached:
            self.skipTest("the loader of the libraries says nothing of handing over")

    def test_a_control_group_limit_is_met_with_an_error_and_never_a_kill(self):
        require(self, "a memory control group of its own")
        fill = "(define fill N L -> (fill (+ N 1) [{} | L]))"
        cases = [(64, fill.format(shape), "(fill 0 [])", NO_MEMORY) for shape in
                 ["[N | N]", "(/. X (+ X N))", "(freeze N)", "(+ N)", "[N]", "(vector 1)"]]
        cases += [(200, fill.format("[N | N]"), "(fill 0 [])", NO_MEMORY),
                  (64, *self.ENDLESS[0], OVERFLOW)]
        for megabytes, definition, call, message in cases:
            with self.subTest(definition, megabytes=megabytes):
                self.assert_kept_within(MemoryGroup(megabytes * MEGABYTE), megabytes,
                                        [definition, call], message)
        # The least limit above the group counts, as the system counts it.
        with self.subTest("within a group that holds less"):
            parent = MemoryGroup(200 * MEGABYTE)
            self.addCleanup(parent.remove)
            self.assert_kept_within(MemoryGroup(1024 * MEGABYTE, parent), 200,
                                    [fill.format("[N | N]"), "(fill 0 [])"], NO_MEMORY)

    def assert_kept_within(self, group, megabytes, lines, message):
        self.addCleanup(group.remove)
        with tempfile.TemporaryDirectory() as directory, tempfile.TemporaryFile() as printed:
            process = subprocess.Popen([PROGRAM], cwd=directory, stdin=subprocess.PIPE,
                                       stdout=printed, stderr=subprocess.DEVNULL,
                                       env={**os.environ, "VESKRUN_HOME": str(ROOT)},
                                       preexec_fn=group.join)
            process.stdin.write("\n".join([*lines, "(+ 1 2)", ""]).encode())
            process.stdin.close()
            # Its own peak, which that of all the children together would hide.
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            printed.seek(0)
            answers = [answer.strip() for answer in PROMPT.split(printed.read().decode())[1:]]
        self.assertEqual((process.returncode, group.kills(), answers[1:3]), (0, 0, [message, "3"]))
        self.assertLess(usage.ru_maxrss * 1024, megabytes * MEGABYTE)


if __name__ == "__main__":
    unittest.main(testRunner=SkipNotingRunner)
