"""Starting the program: what it needs, how it says that something is missing, and what it is."""
import shutil
import subprocess
import tempfile
import unittest
from contextlib import contextmanager
from pathlib import Path

from support import BUILD, PROGRAM, ROOT, Ending, environment, large, run

KERNEL_FILES = sorted(path.name for path in (ROOT / "Omnel").iterdir())


@contextmanager
def damaged_home(name, damage):
    """A home where `damage` has rewritten the text of one kernel file. None removes the file."""
    with tempfile.TemporaryDirectory() as home:
        path = shutil.copytree(ROOT / "Omnel", Path(home, "Omnel")) / name
        text = damage(path.read_text("latin-1"))
        path.unlink()
        if text is not None:
            path.write_text(text, "latin-1")
        yield Path(home)


class StartUp(unittest.TestCase):
    def test_the_home_must_be_named(self):
        self.assertEqual(run(home=None), Ending(1, [], (
            "VESKRUN_HOME environment variable is not set\n"
            "Set the variable to the Veskrun root directory\n"
            "ex) export VESKRUN_HOME=/home/user/veskrun\n")))

    def test_a_faulty_kernel_file_ends_it_with_the_error(self):
        for name, damage, message in [
            ("sys.om", lambda text: None, "Failed to open stream"),
            ("types.om", lambda text: None, "Failed to open stream"),
            ("core.om", lambda text: text.rstrip()[:-1], "List not closed"),
            ("load.om", lambda text: text + '(simple-error "refused")', "refused"),
            ("declarations.om", lambda text: "", "Undefined variable"),
        ]:
            with self.subTest(name), damaged_home(name, damage) as home:
                self.assertEqual(run("1\n", home=home), Ending(1, [], message + "\n"))

    def test_an_empty_kernel_file_is_accepted(self):
        with damaged_home("types.om", lambda text: "") as home:
            self.assertEqual(run("(+ 1 2)\n", home=home), Ending(0, ["3", ""], ""))

    def test_a_kernel_file_cut_between_forms_brings_no_signal_and_no_hang(self):
        for name in KERNEL_FILES:
            for kept in 0, 0.5, 0.9:
                def cut(text):
                    return text[:text.rfind("\n(", 0, int(kept * len(text))) + 1]
                with self.subTest(name, kept=kept), damaged_home(name, cut) as home:
                    ending = run("(+ 1 2)\n", home=home)
                    self.assertEqual(ending.status, 1 if ending.errors else 0, ending.errors)

    @large
    def test_there_is_one_thread_and_no_signal_handler(self):
        typed = b"(define churn 0 -> 0 N -> (do (vector 99) (churn (- N 1))))\n(churn 99999)\n"
        with subprocess.Popen(PROGRAM, env=environment(), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, bufsize=0) as process:
            process.stdin.write(typed)
            next(line for line in process.stdout if line == b"(1-) 0\n")
            lines = Path(f"/proc/{process.pid}/status").read_text().splitlines()
            process.communicate()
        status = dict(line.split(":", 1) for line in lines)
        self.assertEqual((int(status["Threads"]), int(status["SigCgt"], 16)), (1, 0))

    @unittest.skipUnless(BUILD == ROOT / "build", "the script runs another build")
    def test_the_run_script_works_from_anywhere_and_leaves_the_input_alone(self):
        ending = run('(+ 1 2)\n(read-file "here")\n', command=ROOT / "scripts/run", home=None,
                     files={"here": "found"})
        self.assertEqual((ending.status, ending.answers), (0, ["3", "[found]", ""]))


class Generator(unittest.TestCase):
    def test_a_call_with_a_wrong_number_of_arguments_is_refused(self):
        for call in "(reverse X X)", "(append X)", "(cons X)", "(if X X)":
            with self.subTest(call), damaged_home(
                    "sys.om", lambda text: f"{text}(defun vesk.faulty (X) {call})") as home:
                done = subprocess.run(
                    [BUILD / "vesk-generator", ROOT / "src/generator/binding_table.txt",
                     home / "output", "1", *(home / "Omnel").iterdir()],
                    capture_output=True, text=True)
                self.assertEqual(done.returncode, 1)
                self.assertIn("vesk.faulty: wrong number of arguments", done.stderr)


if __name__ == "__main__":
    unittest.main()
