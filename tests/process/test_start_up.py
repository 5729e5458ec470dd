"""Starting the program: what it needs, how it says that something is missing, and what it is."""
import shutil
import subprocess
import tempfile
import unittest
from contextlib import contextmanager
from pathlib import Path

from support import (BUILD, PROGRAM, ROOT, Ending, SkipNotingRunner, environment, large, needs,
                     run)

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
    @needs("a process file system at /proc")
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

    def test_the_run_script_takes_no_arguments_and_says_how_to_load_a_file(self):
        done = subprocess.run([ROOT / "scripts/run", "examples/river.vesk"], input=b"(+ 1 2)\n",
                              capture_output=True, env=environment(home=None))
        self.assertEqual((done.returncode, done.stdout, done.stderr.decode()), (2, b"", (
            "Vesk takes no arguments: it starts a prompt in the current directory.\n"
            'To load a file, type (load "examples/river.vesk") at the prompt.\n')))


# Stand-ins for the commands that scripts/packages runs, each of which notes that it ran in what the
# script says. The package manager fails where the variable of its step is set.
STAND_INS = {
    "dpkg-query": "exit 1",
    "id": 'echo "$USER_ID"',
    "sudo": '[ "$1" = -v ] && echo "[sudo] password for someone:" >>"$SAID" || exec "$@"',
    "apt-get": r'echo "apt-get $2 ran"; eval "[ -z \"\$FAIL_$2\" ]"',
}


class Packages(unittest.TestCase):
    """What scripts/packages says, and in what order, as each step of the installation fails."""

    def install(self, user_id, failing, missing):
        with tempfile.TemporaryDirectory() as root:
            commands = Path(root, "commands")
            commands.mkdir()
            for name, text in STAND_INS.items():
                if name not in missing:
                    Path(commands, name).write_text(f"#!/bin/sh\n{text}\n")
                    Path(commands, name).chmod(0o755)
            for name in "bash", "dirname", "readlink", "grep", "mkdir", "realpath", "mktemp", \
                    "rm", "cat", "tail", "sed", "env":
                Path(commands, name).symlink_to(shutil.which(name))
            Path(root, "scripts").mkdir()
            shutil.copy(ROOT / "scripts/packages", Path(root, "scripts"))
            said = Path(root, "said")
            with said.open("a") as errors:
                done = subprocess.run(
                    [Path(root, "scripts/packages"), "ninja-build", "cmake"], cwd=root,
                    stderr=errors, env={"PATH": str(commands), "SAID": str(said),
                                        "USER_ID": str(user_id),
                                        **{f"FAIL_{step}": "yes" for step in failing}})
            return done.returncode, said.read_text().splitlines()

    def test_what_it_says(self):
        installing = "Installing ninja-build cmake (the log is build/packages.log): "
        missing = "These Debian packages are missing: ninja-build cmake"
        for user_id, failing, absent, status, said in [
            # Root is needed, and said to be, before sudo asks for a password.
            (1000, ["update"], [], 0, [
                "Installing ninja-build cmake needs root, so sudo may ask for your password.",
                "[sudo] password for someone:", installing + "done"]),
            (0, ["update"], ["sudo"], 0, [installing + "done"]),
            (0, ["update", "install"], ["sudo"], 1, [
                installing + "failed.", "The update of the package lists failed first, and ended:",
                "  apt-get update ran", "The installation ended:", "  apt-get install ran",
                missing, "Install them with: apt-get install ninja-build cmake"]),
            (0, ["install"], ["sudo"], 1, [
                installing + "failed.", "The installation ended:", "  apt-get install ran",
                missing, "Install them with: apt-get install ninja-build cmake"]),
            (1000, [], ["sudo"], 1, [
                missing, "As root, install them with: apt-get install ninja-build cmake"]),
        ]:
            with self.subTest(user_id=user_id, failing=failing, absent=absent):
                self.assertEqual(self.install(user_id, failing, absent), (status, said))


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
    unittest.main(testRunner=SkipNotingRunner)
