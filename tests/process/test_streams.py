"""The standard streams: how input ends, what a zero byte in it does, what happens when they fail,
and a real terminal."""
import os
import pty
import select
import subprocess
import tempfile
import unittest
from pathlib import Path
from resource import RLIMIT_FSIZE, RLIMIT_NOFILE

from support import (BUILD, PROGRAM, SECONDS, Ending, ProcessTest, SkipNotingRunner, environment,
                     require, run)

UNREADABLE = "Failed to read a byte from stream\n"
UNWRITABLE = "Failed to write a byte to stream\n"

# What is typed, and its answers. An answer in parentheses holds the bytes of an input that cannot
# be read, and stands for what load says of a file of them.
ZERO_BYTES = [
    ('\\\\ \0 (output "ran~%")\n(+ 1 2)\n', ["3"]),
    ('\\* \0 *\\ "a\0b"\n(+ 1 2)\n', ['"ab"', "3"]),
    ("(let A (read-byte) B (read-byte) C (read-byte) [A B C])\nx\0z\n", ["[120 0 122]"]),
    ('(lineread)\n"a\0b" \\* \0 *\\\n(+ 1 2)\n', ['["ab"]', "3"]),
    ("(+ 1 2)\0\n(+ 3 4)\n", [("(+ 1 2)\0\n",), "7"]),
    ("(+ 1 \0\n 2)\n(+ 3 4)\n", [("(+ 1 \0\n 2)\n",), "7"]),
    ("(read)\n \0a b\n(+ 3 4)\n", [(" \0a ",), "b", "7"]),
    ("(+ 1 2)\0", [("(+ 1 2)\0\n",)]),
]


class Endings(ProcessTest):
    def test_the_program_ends_with_its_input(self):
        for typed, ending in [
            ("", Ending(0, [""], "")),
            ("  \n\\\\ only a comment", Ending(0, [""], "")),
            ("(+ 1 2)", Ending(0, ["3", ""], "")),
            ('(error "no")\n', Ending(0, ["no", ""], "")),
            ("1\n(+ 1", Ending(1, ["1", ""], "end of stream\n")),
            ('"open\n', Ending(1, [""], "end of stream\n")),
            ('(y-or-n? "well?")\n', Ending(0, ["well? (y/n) end of stream", ""], "")),
        ]:
            with self.subTest(typed):
                self.assertEqual(run(typed), ending)

    def test_a_stream_that_fails_ends_it_with_a_message(self):
        for typed, redirect, message in [
            ("(close (stinput))", "", UNREADABLE),
            ("(set *stinput* (stoutput))", "", UNREADABLE),
            ("(set *stinput* 0)", "", "Parameter should be a stream object\n"),
            ("", "<&-", UNREADABLE),
            ("", "<.", UNREADABLE),
            ("(close (stoutput))", "", UNWRITABLE),
            ("", ">&-", UNWRITABLE),
            ("", ">/dev/full", UNWRITABLE),
        ]:
            with self.subTest(typed + redirect):
                ending = run(typed + "\n1\n", redirect=redirect)
                self.assertEqual((ending.status, ending.errors), (1, message))

    def test_no_file_takes_the_place_of_a_closed_standard_stream(self):
        # The file that was opened first would receive what was written to standard error.
        ending = run('(set s (open "g.txt" out))\n(pr "lost" (value *sterror*))\n'
                     '(pr "DATA" (value s))\n(close (value s))\n(+ 1', redirect="2>&-",
                     keep=["g.txt"])
        self.assertEqual((ending.status, ending.kept), (1, {"g.txt": "DATA"}))

    def test_output_that_is_lost_is_a_failure(self):
        dropped = ['(define drop 0 -> done N -> (do (open "/dev/null" out) (drop (- N 1))))',
                   '(pr "lost" (open "/dev/full" out))', "(drop 100)"]
        for lines, limits in [
            (['(set *stoutput* (open "/dev/full" out))', "(+ 1 2)"], {}),
            (['(set *stoutput* (open "out.txt" out))', "(+ 1 2)"], {RLIMIT_FSIZE: 0}),
            (['(pr "lost" (open "/dev/full" out))'], {}),
            (['(pr "lost" (open "/dev/full" out))', "(exit 0)"], {}),
            # The stream is closed when the collector finds it, before the end.
            (dropped, {RLIMIT_NOFILE: 32}),
        ]:
            with self.subTest(lines[0], limits=limits):
                ending = run("\n".join(lines) + "\n", limits=limits)
                self.assertEqual((ending.status, ending.errors), (1, UNWRITABLE))

    def test_output_left_in_a_stream_is_written_at_the_end(self):
        ending = run('(pr "kept" (open "kept.txt" out))\n', keep=["kept.txt"])
        self.assertEqual((ending.status, ending.errors, ending.kept), (0, "", {"kept.txt": "kept"}))

    def test_output_to_a_full_disk_is_a_failure(self):
        require(self, "a tmpfs of its own")
        with tempfile.TemporaryDirectory() as directory:
            full = Path(directory, "full-disk")
            # The directory where the program starts is a small file system of its own, filled.
            full.write_text(f"""#!/bin/sh
exec unshare --map-root-user --mount sh -c '
  mount -t tmpfs -o size=64k tmpfs "$PWD" && cd "$PWD" && {{ cat /dev/zero >filler 2>/dev/null; exec "$0"; }}' "{PROGRAM}"
""")
            full.chmod(0o755)
            ending = run('(set *stoutput* (open "out.txt" out))\n(+ 1 2)\n', command=full)
        self.assertEqual((ending.status, ending.errors), (1, UNWRITABLE))

    def test_every_byte_can_be_typed(self):
        # A caret abandons whatever form the byte has begun.
        self.assert_answers([f"{chr(byte)}\n^" for byte in range(256)], [])


class ZeroBytes(unittest.TestCase):
    def test_a_zero_byte_is_read_as_from_a_file(self):
        for program in [PROGRAM, BUILD / "veskrun-evaluated"]:
            for typed, answers in ZERO_BYTES:
                with self.subTest(typed=typed, program=program.name):
                    expected = [self.loaded(program, *answer) if isinstance(answer, tuple) else answer
                                for answer in answers]
                    self.assertEqual(run(typed, command=program), Ending(0, [*expected, ""], ""))

    def loaded(self, program, text):
        ending = run('(load "in.txt")\n', command=program, files={"in.txt": text})
        self.assertRegex(ending.answers[0], "^reader error near here")
        return ending.answers[0]


class Terminal(unittest.TestCase):
    def setUp(self):
        require(self, "a terminal")
        self.terminal, line = pty.openpty()
        self.addCleanup(os.close, self.terminal)
        self.process = subprocess.Popen(PROGRAM, env=environment(), start_new_session=True,
                                        stdin=line, stdout=line, stderr=line)
        self.addCleanup(self.process.kill)
        os.close(line)

    def read_until(self, end):
        shown = ""
        while not shown.endswith(end):
            self.assertTrue(select.select([self.terminal], [], [], SECONDS)[0], shown)
            try:
                shown += os.read(self.terminal, 1).decode().replace("\r", "")
            except OSError:  # The program has ended, and its side of the terminal is closed.
                break
        return shown

    def test_a_conversation(self):
        self.read_until("(0-) ")
        # Nothing is typed ahead, so each answer must be on the screen before the program waits.
        for typed, answer in [
            ("(define half\n", ""),
            ("  2 -> 1\n", ""),
            ("  4 -> 2)\n", "(fn half)\n\n(1-) "),
            ("(half 4)\n", "2\n\n(2-) "),
            ('(error "no ~A" luck)\n', "no luck\n(3-) "),
            ("(half 3)\n", "partial function half;\ntrack half?  (y/n) "),
            ("n\n", "aborted\n(4-) "),
            ("!1\n", "(half 4)\n2\n\n(5-) "),
            ("%err\n", '2. (error "no ~A" luck)\n\n(5-) '),
        ]:
            os.write(self.terminal, typed.encode())
            self.assertEqual(self.read_until(typed + answer), typed + answer)
        self.assert_last_line_ended(b"\x04", "\n", 0)

    def test_the_last_line_is_ended_when_the_input_ends_inside_a_form(self):
        self.read_until("(0-) ")
        # The first end of file hands over the unfinished line, and the second ends the input.
        self.assert_last_line_ended(b"(+ 1\x04\x04", "(+ 1\nend of stream\n", 1)

    def assert_last_line_ended(self, typed, shown, status):
        """The program shows this after the text is typed, and ends with the status: the line of
        the last prompt must end, or the shell's prompt would follow it on the same line."""
        os.write(self.terminal, typed)
        self.assertEqual(self.read_until(shown), shown)
        self.assertEqual(self.process.wait(SECONDS), status)


if __name__ == "__main__":
    unittest.main(testRunner=SkipNotingRunner)
