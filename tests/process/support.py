"""Starts Vesk as a process, under the conditions that a test sets, and collects how it ended.

CTest names the build in VESK_BUILD. By hand:

    python3 tests/process/test_limits.py -k memory
"""
import os
import re
import resource
import subprocess
import tempfile
import unittest
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("VESK_BUILD", ROOT / "build")).resolve()
PROGRAM = BUILD / "veskrun"
PROMPT = re.compile(r"\n\(\d+[-+]\) ")
MEGABYTE = 1 << 20

# Only there so that a hang fails its test.
SECONDS = 120

large = unittest.skipIf(os.environ.get("VESK_SKIP") == "large",
                        "needs the collector and the full stack")


@dataclass
class Ending:
    status: int
    answers: list  # What followed each prompt.
    errors: str
    kept: dict = field(default_factory=dict)  # The files asked for, as the process left them.


def environment(home=ROOT):
    others = {name: text for name, text in os.environ.items() if name != "VESKRUN_HOME"}
    return others | ({"VESKRUN_HOME": str(home)} if home else {})


def limiting(limits):
    """What a child runs before the program, to hold it to the limits."""
    def set_limits():
        for limit, value in (limits or {}).items():
            resource.setrlimit(limit, (value, value))
    return set_limits


def run(typed="", *, command=PROGRAM, redirect="", home=ROOT, files=None, limits=None, keep=()):
    """Types the text at a process in a new directory. `redirect` is in the shell's notation, and
    `keep` names the files whose contents the ending gives."""
    with tempfile.TemporaryDirectory() as directory:
        for name, text in (files or {}).items():
            Path(directory, name).write_text(text, "latin-1")
        done = subprocess.run(["sh", "-c", f'exec "$0" {redirect}', command], cwd=directory,
                              env=environment(home), input=typed.encode("latin-1"),
                              capture_output=True, preexec_fn=limiting(limits), timeout=SECONDS)
        kept = {name: Path(directory, name).read_text("latin-1") for name in keep}
    answers = PROMPT.split(done.stdout.decode("latin-1"))[1:]
    return Ending(done.returncode, [answer.strip() for answer in answers],
                  done.stderr.decode("latin-1"), kept)


def peak_megabytes(lines, limits=None):
    """The most memory that the process held while it answered the lines, and the answers."""
    with tempfile.TemporaryDirectory() as directory:
        with tempfile.TemporaryFile() as typed, tempfile.TemporaryFile() as printed:
            typed.write("\n".join(lines).encode("latin-1"))
            typed.seek(0)
            process = subprocess.Popen([PROGRAM], cwd=directory, env=environment(), stdin=typed,
                                       stdout=printed, preexec_fn=limiting(limits))
            # Its own figures, which those of all the children together would hide.
            _, status, usage = os.wait4(process.pid, 0)
            process.returncode = os.waitstatus_to_exitcode(status)
            printed.seek(0)
            output = printed.read().decode("latin-1")
    return usage.ru_maxrss / 1024, [answer.strip() for answer in PROMPT.split(output)[1:]]


class ProcessTest(unittest.TestCase):
    def assert_answers(self, lines, answers, **conditions):
        """The last lines get these answers, and the prompt still works afterwards."""
        ending = run("\n".join([*lines, '(output "alive")\n']), **conditions)
        self.assertEqual((ending.status, ending.errors), (0, ""))
        self.assertEqual(ending.answers[-2 - len(answers):-2], answers)
        self.assertRegex(ending.answers[-2], '^alive"alive"')
