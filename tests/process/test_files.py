"""How write-to-file and bootstrap replace a file: who may read the new one, what becomes of the
links to the old one, what reaches the disk, and what a full disk or an interruption leaves."""
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from support import (BUILD, MOUNTS, NOBODY, PROGRAM, PROMPT, ROOT, SECONDS, environment, needs,
                     require)

PROGRAMS = [PROGRAM, BUILD / "veskrun-evaluated"]

DOUBLED = "(define doubled 0 S -> S N S -> (doubled (- N 1) (cn S S)))"
UNWRITABLE = "Failed to write a byte to stream"
IS_ROOT = os.geteuid() == 0
PAGE = 4096


def type_in(directory, lines, *, wrapper=(), umask=0o022, user=None, limits=None,
            program=PROGRAM, home=ROOT):
    """Types the lines at a process in the directory, and gives its status, the answers that
    followed the lines, and what it wrote to standard error."""
    def prepare():
        os.umask(umask)
        for limit, value in (limits or {}).items():
            resource.setrlimit(limit, (value, value))
        if user is not None:
            os.setgid(user)
            os.setuid(user)

    done = subprocess.run([*wrapper, program], cwd=directory, env=environment(home),
                          input="\n".join([*lines, ""]).encode("latin-1"), capture_output=True,
                          preexec_fn=prepare, timeout=SECONDS)
    answers = [answer.strip() for answer in PROMPT.split(done.stdout.decode("latin-1"))[1:]]
    return done.returncode, answers[:len(lines)], done.stderr.decode("latin-1")


def new_files(directory):
    return [name for name in os.listdir(directory) if name.startswith(".vesk-")]


class Directory(unittest.TestCase):
    def setUp(self):
        self.directory = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.directory)

    def make(self, name, text="old", mode=0o644):
        path = self.directory / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, "latin-1")
        path.chmod(mode)
        return path

    def assert_typed(self, lines, answers, **conditions):
        self.assertEqual(type_in(self.directory, lines, **conditions), (0, answers, ""))

    def assert_only(self, names, directory=None):
        """The directory holds these names and no others: nothing was left behind."""
        self.assertEqual(sorted(os.listdir(directory or self.directory)), sorted(names))


class Replacing(Directory):
    def test_a_file_that_cannot_be_written_whole_keeps_its_old_contents(self):
        self.make("keep.txt", "kept")
        self.make("program.om", "(defun f () 1)")
        self.make("program.vesk",
                  "".join(f"(define f{number} X -> [X {number}])" for number in range(3000)))
        for program in PROGRAMS:
            with self.subTest(program=program.name):
                # The limit's signal would end the program, and leave the new file behind.
                self.assert_typed(
                    [DOUBLED, '(write-to-file "keep.txt" (doubled 17 "x"))',
                     '(bootstrap "program.vesk")',
                     '(map (fn read-file-as-string) ["keep.txt" "program.om"])'],
                    ["(fn doubled)", UNWRITABLE, UNWRITABLE, '["kept" "(defun f () 1)"]'],
                    limits={resource.RLIMIT_FSIZE: 1 << 16}, program=program)
                self.assert_only(["keep.txt", "program.om", "program.vesk"])

    def test_the_new_file_takes_the_old_ones_permissions_or_those_of_a_new_file(self):
        modes = {"private.txt": 0o600, "group.txt": 0o640, "program": 0o755, "odd.txt": 0o604}
        for name, mode in modes.items():
            self.make(name, mode=mode)
        names = [*modes, "fresh.txt"]
        self.assert_typed([f'(write-to-file "{name}" "new")' for name in names], ['"new"'] * 5,
                          umask=0o027)
        for name, mode in [*modes.items(), ("fresh.txt", 0o640)]:
            path = self.directory / name
            self.assertEqual((path.stat().st_mode & 0o7777, path.read_text()), (mode, "new"), name)

    @needs("to give a file to another user")
    def test_the_owner_and_group_are_kept(self):
        path = self.make("theirs.txt", mode=0o640)
        os.chown(path, NOBODY, NOBODY)
        self.assert_typed(['(write-to-file "theirs.txt" "new")'], ['"new"'])
        status = path.stat()
        self.assertEqual((status.st_uid, status.st_gid, status.st_mode & 0o777),
                         (NOBODY, NOBODY, 0o640))

    @needs("to run a program as another user")
    def test_a_file_whose_owner_cannot_be_kept_is_written_over(self):
        self.directory.chmod(0o777)
        path = self.make("shared.txt", mode=0o666)
        inode = path.stat().st_ino
        # The build may lie in a home that others cannot enter, so the other user runs a copy.
        copy = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, copy)
        copy.chmod(0o755)
        shutil.copytree(ROOT / "Omnel", copy / "Omnel")
        shutil.copy(PROGRAM, copy)
        try:
            ending = type_in(self.directory, ['(write-to-file "shared.txt" "new")'], user=NOBODY,
                             program=copy / PROGRAM.name, home=copy)
        except OSError as error:
            self.skipTest(f"the program cannot be started by another user here: {error}")
        if ending[0] != 0 and not ending[1]:
            self.skipTest(f"the program cannot be run by another user here: {ending[2]}")
        self.assertEqual(ending, (0, ['"new"'], ""))
        status = path.stat()
        self.assertEqual((status.st_ino, status.st_uid, path.read_text()), (inode, os.geteuid(), "new"))
        self.assert_only(["shared.txt"])


class Links(Directory):
    def test_links_are_kept_and_the_file_that_they_name_is_replaced(self):
        elsewhere = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, elsewhere)
        (elsewhere / "far.txt").write_text("old")
        self.make("sub/near.txt")
        self.make("one.txt")
        os.link(self.directory / "one.txt", self.directory / "other.txt")
        links = {"near": "sub/near.txt", "chain": "near", "far": str(elsewhere / "far.txt"),
                 "dangling": "sub/made.txt"}
        for name, target in links.items():
            os.symlink(target, self.directory / name)
        names = [*links, "one.txt"]
        self.assert_typed([f'(write-to-file "{name}" "{name}")' for name in names],
                          [f'"{name}"' for name in names])
        self.assertEqual({name: os.readlink(self.directory / name) for name in links}, links)
        self.assertEqual(
            [(self.directory / name).read_text() for name in
             ["sub/near.txt", elsewhere / "far.txt", "sub/made.txt", "other.txt"]],
            ["chain", "far", "dangling", "one.txt"])
        self.assertEqual((self.directory / "one.txt").stat().st_nlink, 2)
        self.assert_only(["sub", "one.txt", "other.txt", *links])
        self.assert_only(["near.txt", "made.txt"], self.directory / "sub")
        self.assert_only(["far.txt"], elsewhere)

    def test_a_loop_of_links_cannot_be_opened(self):
        os.symlink("there", self.directory / "here")
        os.symlink("here", self.directory / "there")
        self.assert_typed(['(trap-error (write-to-file "here" "x") (/. E (error-to-string E)))'],
                          ['"Failed to open stream"'])


class OwnStreams(Directory):
    def test_a_path_to_a_stream_of_the_programs_own_is_written_in_place(self):
        self.make("p.vesk", "(define f X -> X)")
        os.symlink("/dev/stdout", self.directory / "p.om")
        for program in PROGRAMS:
            for line, written in [
                ('(write-to-file "/dev/stdout" "HELLO")', "HELLO"),
                ('(write-to-file "/dev/fd/1" "HELLO")', "HELLO"),
                ('(write-to-file "/proc/self/fd/1" "HELLO")', "HELLO"),
                # The output file is a link to standard output.
                ('(bootstrap "p.vesk")', "(defun f (V"),
            ]:
                # Renamed over, the file that standard output writes to would lose what follows.
                for redirect in ["", ">log.txt"]:
                    with self.subTest(line, redirect=redirect, program=program.name):
                        status, answers, _ = type_in(
                            self.directory, ["(+ 1 2)", line, "(+ 3 4)"], program=program,
                            wrapper=["sh", "-c", f'exec "$0" {redirect}'])
                        self.assertEqual(status, 0)
                        if redirect:
                            # Written on through standard output, the file keeps all of it.
                            log = (self.directory / "log.txt").read_text("latin-1")
                            (self.directory / "log.txt").unlink()
                            answers = [answer.strip() for answer in PROMPT.split(log)[1:]]
                        self.assertEqual((answers[0], answers[1][:len(written)], answers[2]),
                                         ("3", written, "7"))
                        self.assert_only(["p.vesk", "p.om"])
            with self.subTest("standard error", program=program.name):
                self.assertEqual(
                    type_in(self.directory, ['(write-to-file "/dev/stderr" "HELLO")'],
                            program=program),
                    (0, ['"HELLO"'], "HELLO"))


class FullDisk(Directory):
    # Each disk holds a mebibyte. A file system of the second kind cannot set room aside.
    DISKS = {"tmpfs": "a tmpfs of its own", "ext2": "an ext2 disk of its own"}

    def on_small_disk(self, disk, free, setup, line, program):
        """Makes files on a disk of its own with the shell's setup, fills the disk until `free`
        bytes are left, and types the line. Gives the answer; a copy of the files that are left on
        the disk goes into left/."""
        require(self, self.DISKS[disk])
        mount_point, left = self.directory / "disk", self.directory / "left"
        mount_point.mkdir()
        user, mounting = MOUNTS[disk]
        fill = f'head -c $(( $(stat -f -c "%a * %S" .) - {free} )) /dev/zero >filler'
        script = (f'{mounting} && cd "$0" && {setup} && {fill} && "$2" && rm filler && '
                  'cp -a . "$3"')
        # The disk goes with the namespace.
        done = subprocess.run(
            ["unshare", *user, "--mount", "sh", "-c", script, mount_point,
             self.directory / "image", program, left],
            env=environment(), input=f"{DOUBLED}\n{line}\n".encode(), capture_output=True,
            timeout=SECONDS)
        self.assertTrue(left.exists(), done.stderr.decode())
        return PROMPT.split(done.stdout.decode())[2].strip()

    def test_a_file_holds_its_old_text_or_its_new_one(self):
        plain, sparse, new = "o" * 100_000, "\0" * 300_000, "n" * (1 << 18)
        versions = {plain: "old", sparse: "old", new: "new"}
        made = {plain: f"head -c {len(plain)} /dev/zero | tr '\\0' o >a.txt",
                sparse: f"truncate -s {len(sparse)} a.txt"}
        for disk, program in [(disk, program) for disk in self.DISKS for program in PROGRAMS]:
            for old, link, name, free, answer, texts in [
                # Room for the new text beside the old one, but not for both in the old one's
                # place. On ext2 the other link used to be written over as far as there was room.
                (plain, "ln", "a.txt", 300_000, "done", ("new", "old")),
                (plain, "ln", "a.txt", 600_000, "done", ("new", "new")),
                # Written over, a hole in the old text needs room as much as the end does.
                (sparse, "ln", "a.txt", 400_000, "done", ("new", "old")),
                # A link used to be written through, which left a piece of the new text.
                (plain, "ln -s", "b.txt", 200_000, UNWRITABLE, ("old", "old")),
            ]:
                with self.subTest(disk, old=versions[old], link=link, free=free,
                                  program=program.name):
                    self.setUp()
                    typed = f'(do (write-to-file "{name}" (doubled 18 "n")) done)'
                    setup = f"{made[old]} && {link} a.txt b.txt"
                    self.assertEqual(self.on_small_disk(disk, free, setup, typed, program), answer)
                    # Named, since a diff of the texts would run to a megabyte.
                    left = [(self.directory / "left" / each).read_text()
                            for each in ["a.txt", "b.txt"]]
                    self.assertEqual(
                        tuple(versions.get(text, f"{len(text)} bytes of neither") for text in left),
                        texts)
                    self.assert_only(["a.txt", "b.txt"], self.directory / "left")


class Durability(Directory):
    @needs("to trace system calls")
    def test_the_new_text_is_on_the_disk_before_it_moves_and_the_directory_after(self):
        self.make("plain.txt")
        self.make("linked.txt")
        os.link(self.directory / "linked.txt", self.directory / "link.txt")
        lines = ['(write-to-file "plain.txt" "new")', '(write-to-file "linked.txt" "new")']
        ending = type_in(self.directory, lines, wrapper=[
            "strace", "-o", "calls", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,unlink"])
        self.assertEqual(ending, (0, ['"new"', '"new"'], ""))
        # A descriptor is shown by its file's path, here made short.
        calls = (self.directory / "calls").read_text().replace(str(self.directory.resolve()), ".")
        calls = re.sub(r"\.vesk-\w{6}", "new", re.sub(r"\./", "", calls))
        steps = [" ".join(re.findall(r"[a-z][\w.]*|\.", re.sub(r"\d+<", "", call.split(" = ")[0])))
                 for call in calls.splitlines() if "new" in call or call.startswith("fsync")]
        self.assertEqual(steps, [
            "fsync new", "rename new plain.txt", "fsync .",
            "fsync new", "fsync linked.txt", "unlink new", "fsync ."])


class Interruptions(Directory):
    def test_a_signal_that_ends_the_program_removes_the_new_file_first(self):
        # Ended by a signal that dumps its core, the program would leave the core here.
        def prepare():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            for each in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}:
                signal.signal(each, signal.SIG_DFL)

        for program, interruption in [
            *[(PROGRAM, each) for each in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                                           signal.SIGQUIT, signal.SIGUSR1, signal.SIGUSR2,
                                           signal.SIGALRM, signal.SIGPIPE, signal.SIGVTALRM,
                                           signal.SIGRTMIN + 2)],
            (BUILD / "veskrun-evaluated", signal.SIGUSR1),
        ]:
            with self.subTest(signal.strsignal(interruption), program=program.name):
                self.setUp()
                path = self.make("big.txt", mode=0o600)
                process = subprocess.Popen(
                    program, cwd=self.directory, env=environment(), stdin=subprocess.PIPE,
                    stdout=subprocess.DEVNULL, preexec_fn=prepare)
                process.stdin.write(f'{DOUBLED}\n(write-to-file "big.txt" (doubled 25 "x"))\n'
                                    .encode())
                process.stdin.close()
                deadline = time.monotonic() + SECONDS
                while not new_files(self.directory) and time.monotonic() < deadline:
                    time.sleep(0.001)
                # Stopped while it writes, it cannot finish before the interruption comes.
                process.send_signal(signal.SIGSTOP)
                self.assertTrue(new_files(self.directory), "no new file was begun")
                beside = self.directory / new_files(self.directory)[0]
                self.assertEqual(beside.stat().st_mode & 0o777, 0o600)
                process.send_signal(interruption)
                process.send_signal(signal.SIGCONT)
                self.assertEqual(process.wait(SECONDS), -interruption)
                self.assertEqual(path.read_text(), "old")
                self.assert_only(["big.txt"])

    def test_a_new_file_never_put_in_place_is_removed_at_the_end(self):
        for program in PROGRAMS:
            for ends, status in [([], 0), (["(vesk.exit 3)"], 3)]:
                with self.subTest(ends, program=program.name):
                    self.setUp()
                    lines = ['(do (vesk.open-beside "i.txt") opened)', *ends]
                    self.assertEqual(type_in(self.directory, lines, program=program)[:2],
                                     (status, ["opened", *[""] * len(ends)]))
                    self.assert_only([])


class Attributes(Directory):
    # An access control list that lets nobody read and write, as the system stores it.
    ACL = struct.pack("<I" + "HHI" * 5, 2, 0x01, 6, 0xffffffff, 0x02, 6, NOBODY,
                      0x04, 4, 0xffffffff, 0x10, 6, 0xffffffff, 0x20, 4, 0xffffffff)
    # Lets a program open raw sockets, which its user may not: new contents must not inherit it.
    CAPABILITY = struct.pack("<5I", 0x02000000, 1 << 13, 0, 0, 0)

    def test_the_extended_attributes_are_kept_but_a_programs_capabilities(self):
        self.make("p.vesk", "(define f X -> X)")
        kept = {"user.tag": b"blue", "system.posix_acl_access": self.ACL}
        for program in PROGRAMS:
            for line, name in [('(write-to-file "f.txt" "new")', "f.txt"),
                               ('(bootstrap "p.vesk")', "p.om")]:
                with self.subTest(line, program=program.name):
                    path = self.make(name, mode=0o664)
                    try:
                        for attribute, value in kept.items():
                            os.setxattr(path, attribute, value)
                        if IS_ROOT:
                            os.setxattr(path, "security.capability", self.CAPABILITY)
                    except OSError as error:
                        self.skipTest(f"this file system keeps no such attributes: {error}")
                    inode = path.stat().st_ino
                    self.assertEqual(type_in(self.directory, [line], program=program)[0], 0)
                    self.assertNotEqual(path.stat().st_ino, inode, "not replaced")
                    self.assertEqual({attribute: os.getxattr(path, attribute)
                                      for attribute in os.listxattr(path)}, kept)
                    self.assertEqual(path.stat().st_mode & 0o777, 0o664)


if __name__ == "__main__":
    unittest.main()
