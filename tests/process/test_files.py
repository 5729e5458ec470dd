"""How write-to-file and bootstrap replace a file: who may read the new one, what becomes of the
links to the old one, what reaches the disk, and what a full disk or an interruption leaves; and how
a file that cannot be replaced is written over instead."""
import fcntl
import functools
import itertools
import os
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

from support import (AS_A_MEMBER, AS_A_MEMBER_WHO_KEEPS_RIGHTS, BUILD, DISKS, GROUP, MEGABYTE,
                     MOUNTS, NOBODY, PROGRAM, PROMPT, ROOT, SECONDS, SkipNotingRunner, environment,
                     limiting, needs, require, withheld)

PROGRAMS = [PROGRAM, BUILD / "veskrun-evaluated"]

DOUBLED = "(define doubled 0 S -> S N S -> (doubled (- N 1) (cn S S)))"
UNWRITABLE = "Failed to write a byte to stream"
UNCLOSABLE = "Failed to close stream"
IS_ROOT = os.geteuid() == 0
PAGE = 4096


def doubled_to(size, letter):
    """A form whose value is the letter `size` times, made of doublings of it, once DOUBLED has
    been typed."""
    parts = [f'(doubled {bit} "{letter}")' for bit in range(size.bit_length()) if size >> bit & 1]
    return functools.reduce(lambda rest, part: f"(cn {part} {rest})", parts)


def filled(name, size, letter):
    """What has the shell make a file that holds the letter `size` times."""
    return f"head -c {size} /dev/zero | tr '\\0' {letter} >{name}"


def runs(text):
    """The text as the lengths of its runs of each letter, short enough to show where it is wrong:
    "2 x, 1 y" for "xxy"."""
    return ", ".join(f"{len(list(run))} {letter}" for letter, run in itertools.groupby(text))


def type_in(directory, lines, *, wrapper=(), umask=0o022, user=None, limits=None,
            program=PROGRAM, home=ROOT):
    """Types the lines at a process in the directory, and gives its status, the answers that
    followed the lines, and what it wrote to standard error."""
    set_limits = limiting(limits)

    def prepare():
        os.umask(umask)
        set_limits()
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


def first_line(stream, deadline):
    """What the stream gives up to the end of its first line, or until its end or the deadline.
    What follows the line is left in the stream."""
    said = b""
    while not said.endswith(b"\n") and time.monotonic() < deadline:
        if select.select([stream], [], [], max(deadline - time.monotonic(), 0))[0]:
            byte = os.read(stream.fileno(), 1)
            if not byte:
                break
            said += byte
    return said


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

    def copy_for_another_user(self, program=PROGRAM):
        """The program and its home, in a directory that others may enter: the build may lie in a
        home that they cannot."""
        copy = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, copy)
        copy.chmod(0o755)
        shutil.copytree(ROOT / "Omnel", copy / "Omnel")
        shutil.copy(program, copy)
        return copy / program.name, copy

    def set_attributes(self, path, attributes):
        """Skips the test, with the system's reason, where this file system or this user may not
        set them."""
        for attribute, value in attributes.items():
            try:
                os.setxattr(path, attribute, value)
            except OSError as error:
                self.skipTest(f"needs to set {attribute}: {error.strerror}")

    # Filling a disk of 256 MiB by writing would take a while.
    FILLS = {"btrfs": "fallocate -l $size filler"}

    def on_small_disk(self, disk, free, setup, line, program, as_another=False):
        """Makes files on a disk of its own with the shell's setup, fills the disk until `free`
        bytes are left, and types the line, as another user if asked. Gives the answer; a copy of
        the files that are left on the disk goes into left/."""
        require(self, DISKS[disk])
        mount_point, left = self.directory / "disk", self.directory / "left"
        mount_point.mkdir()
        user, mounting = MOUNTS[disk]
        home, start = ROOT, '"$2"'
        if as_another:
            # Only root can make another user's disk, and then the disk needs no user namespace.
            require(self, "to run a program as another user")
            if not shutil.which("setpriv"):
                self.skipTest("needs setpriv, to run a program as another user")
            program, home = self.copy_for_another_user(program)
            user, start = [], f'setpriv --reuid={NOBODY} --regid={NOBODY} --clear-groups "$2"'
        fill = self.FILLS.get(disk, "head -c $size /dev/zero >filler")
        # A btrfs counts the room that its files took only once they are on the disk. The copy is
        # tar's: without /proc, cp cannot give a directory that it copies its mode.
        script = (f'{mounting} && cd "$0" && {setup} && sync && '
                  f'size=$(( $(stat -f -c "%a * %S" .) - {free} )) && {fill} && sync && {start} && '
                  'rm filler && mkdir "$3" && tar -cf - . | tar -xpf - -C "$3"')
        # The disk goes with the namespace.
        done = subprocess.run(
            ["unshare", *user, "--mount", "sh", "-c", script, mount_point,
             self.directory / "image", program, left],
            env=environment(home), input=f"{DOUBLED}\n{line}\n".encode(), capture_output=True,
            timeout=SECONDS)
        self.assertTrue(left.exists(), done.stderr.decode())
        return PROMPT.split(done.stdout.decode())[2].strip()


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

    def test_a_new_file_is_made_as_open_makes_it(self):
        # Lets nobody read and write each new file, and the group too, whatever the umask says.
        self.set_attributes(self.directory, {"system.posix_acl_default": struct.pack(
            "<I" + "HHI" * 5, 2, 0x01, 6, 0xffffffff, 0x02, 6, NOBODY, 0x04, 6, 0xffffffff,
            0x10, 6, 0xffffffff, 0x20, 4, 0xffffffff)})
        self.make("p.vesk", "(define f X -> X)")
        self.assert_typed(['(write-to-file "made.txt" "new")', '(bootstrap "p.vesk")',
                           '(close (open "opened.txt" out))'], ['"new"', '"p.om"', "[]"])
        made = [(oct(path.stat().st_mode), os.getxattr(path, "system.posix_acl_access"))
                for path in [self.directory / name for name in ["made.txt", "p.om", "opened.txt"]]]
        self.assertEqual(made[0][0], "0o100664")
        self.assertEqual(made, [made[2]] * 3)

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
        program, home = self.copy_for_another_user()
        try:
            ending = type_in(self.directory, ['(write-to-file "shared.txt" "new")'], user=NOBODY,
                             program=program, home=home)
        except OSError as error:
            self.skipTest(f"the program cannot be started by another user here: {error}")
        if ending[0] != 0 and not ending[1]:
            self.skipTest(f"the program cannot be run by another user here: {ending[2]}")
        self.assertEqual(ending, (0, ['"new"'], ""))
        status = path.stat()
        self.assertEqual((status.st_ino, status.st_uid, path.read_text()), (inode, os.geteuid(), "new"))
        self.assert_only(["shared.txt"])

    def test_every_bit_of_the_mode_is_kept(self):
        # The set-group bit without the group's execute bit, and the sticky bit, which the new
        # file is made without, on a file that is replaced and on one that is written over.
        modes = {f"{mode:o}-{links}": (mode, links)
                 for mode in (0o2640, 0o1644) for links in (1, 2)}
        for program in PROGRAMS:
            with self.subTest(program=program.name):
                self.setUp()
                for name, (mode, links) in modes.items():
                    path = self.make(name, mode=mode)
                    if links > 1:
                        os.link(path, self.directory / f"{name}.link")
                self.assert_typed([f'(write-to-file "{name}" "new")' for name in modes],
                                  ['"new"'] * len(modes), program=program)
                self.assertEqual(
                    {name: oct((self.directory / name).stat().st_mode & 0o7777) for name in modes},
                    {name: oct(mode) for name, (mode, _) in modes.items()})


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
    @needs("a process file system at /proc")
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


class OwnInput(Directory):
    def test_a_path_to_what_the_program_reads_is_refused(self):
        self.make("p.vesk", "(define f X -> X)")
        os.symlink("/dev/stdin", self.directory / "p.om")
        for program in PROGRAMS:
            for line in ['(write-to-file "/dev/stdin" "GONE")',
                         '(write-to-file "/proc/self/fd/0" "GONE")', '(bootstrap "p.vesk")']:
                # Standard input a file, which would be emptied, and a pipe, which would be fed.
                for redirect in ["<typed.txt", ""]:
                    with self.subTest(line, redirect=redirect, program=program.name):
                        lines = [f"(trap-error {line} (/. E (error-to-string E)))",
                                 *[f"(+ {number} 1)" for number in range(200)]]
                        typed = self.make("typed.txt", "".join(f"{each}\n" for each in lines))
                        status, answers, _ = type_in(
                            self.directory, lines, program=program,
                            wrapper=["sh", "-c", f'exec "$0" {redirect}'])
                        self.assertEqual((status, answers[:2], answers[-1]),
                                         (0, ['"Failed to open stream"', "1"], "200"))
                        self.assertEqual(typed.read_text().splitlines(), lines)
                        self.assert_only(["p.vesk", "p.om", "typed.txt"])

    @needs("a process file system at /proc")
    def test_the_standard_streams_are_known_however_they_were_opened_or_are_seen(self):
        # In a process namespace of its own, the program is process 1 to itself, and another
        # process in the /proc that it sees.
        ways = {"input opened for writing too": ([], "0<>typed.txt >log.txt"),
                "the parent's /proc": (["unshare", "--map-root-user", "--pid", "--fork"],
                                       "<typed.txt >log.txt")}
        for program in PROGRAMS:
            for line, answer in [
                ('(trap-error (write-to-file "/dev/stdin" "new") (/. E (error-to-string E)))',
                 '"Failed to open stream"'),
                # Written on from the start, the file would lose the banner and the answers.
                ('(write-to-file "/dev/stdout" "hello")', 'hello"hello"'),
            ]:
                lines = ["(+ 1 2)", line, "(+ 3 4)"]
                typed = "".join(f"{each}\n" for each in lines)
                plainly = self.through(typed, program, [], "<typed.txt >log.txt")
                self.assertEqual([each.strip() for each in PROMPT.split(plainly[0])[1:]],
                                 ["3", answer, "7", ""])
                self.assertEqual(plainly[1], typed)
                for way, (wrapper, redirect) in ways.items():
                    with self.subTest(line, way=way, program=program.name):
                        if wrapper:
                            require(self, "a process namespace whose /proc is its parent's")
                        self.assertEqual(self.through(typed, program, wrapper, redirect), plainly)

    def through(self, typed, program, wrapper, redirect):
        """What the program wrote to log.txt with the redirections, given typed.txt to read, and
        what typed.txt held after it."""
        self.make("typed.txt", typed)
        type_in(self.directory, [], program=program,
                wrapper=[*wrapper, "sh", "-c", f'exec "$0" {redirect}'])
        return tuple((self.directory / name).read_text("latin-1")
                     for name in ["log.txt", "typed.txt"])


class FullDisk(Directory):
    # Each disk but the btrfs holds a mebibyte. A file system of the second kind cannot set room
    # aside, and one of the third writes each block in a new place, but can share blocks between
    # files.
    DISKS = ["tmpfs", "ext2", "btrfs"]

    def test_a_file_holds_its_old_text_or_its_new_one(self):
        plain, sparse, new = "o" * 100_000, "\0" * 300_000, "n" * (1 << 18)
        versions = {plain: "old", sparse: "old", new: "new"}
        made = {plain: f"head -c {len(plain)} /dev/zero | tr '\\0' o >a.txt",
                sparse: f"truncate -s {len(sparse)} a.txt"}
        # Where blocks cannot be shared between files.
        for disk, program in [(disk, program) for disk in ["tmpfs", "ext2"] for program in PROGRAMS]:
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

    def test_a_directory_that_takes_no_new_file_keeps_the_old_text_on_a_full_disk(self):
        # The new text goes to a file with no name elsewhere, and then over the old one.
        old, new = "o" * 100_000, "n" * (1 << 18)
        versions = {old: "old", new: "new"}
        setup = (f"mkdir d && head -c {len(old)} /dev/zero | tr '\\0' o >d/a.txt && "
                 f"chown -R {NOBODY}:{NOBODY} d && chmod 555 d")
        for disk, program in [(disk, program) for disk in self.DISKS for program in PROGRAMS]:
            # Less room than the new text needs beyond the old one's, and more.
            for free, answer, text in [(16 * PAGE, UNCLOSABLE, "old"), (600_000, "done", "new")]:
                with self.subTest(disk, free=free, program=program.name):
                    self.setUp()
                    typed = '(do (write-to-file "d/a.txt" (doubled 18 "n")) done)'
                    self.assertEqual(
                        self.on_small_disk(disk, free, setup, typed, program, as_another=True),
                        answer)
                    left = (self.directory / "left" / "d" / "a.txt").read_text()
                    self.assertEqual(versions.get(left, f"{len(left)} bytes of neither"), text)
                    self.assert_only(["a.txt"], self.directory / "left" / "d")

    def test_where_each_block_written_takes_a_new_one_the_new_text_is_cloned_in(self):
        size = 8 * MEGABYTE
        old = "o" * size
        # The new text doubled 23 times is as long as the old one, and 20 times an eighth of it.
        versions = {old: "old", "n" * size: "new", "n" * (size // 8): "shorter"}
        made = f"head -c {size} /dev/zero | tr '\\0' o >a.txt && ln a.txt b.txt"
        for program in PROGRAMS:
            for setup, name, doublings, free, as_another, answer, texts in [
                # Room enough for the new file beside the old one, which the old one's blocks
                # are then made to share. Copied, each block would take a new one, and the disk
                # would run out part way.
                (made, "a.txt", 23, 9 * MEGABYTE, False, "done", ("new", "new")),
                (made, "a.txt", 20, 2 * MEGABYTE, False, "done", ("shorter", "shorter")),
                # From elsewhere there is no clone, and the copy, without that room, is not begun.
                (f"mkdir d && cd d && {made} && cd .. && chown -R {NOBODY}:{NOBODY} d && "
                 "chmod 555 d", "d/a.txt", 23, MEGABYTE, True, UNCLOSABLE, ("old", "old")),
            ]:
                with self.subTest(name, doublings=doublings, program=program.name):
                    self.setUp()
                    typed = f'(do (write-to-file "{name}" (doubled {doublings} "n")) done)'
                    self.assertEqual(self.on_small_disk("btrfs", free, setup, typed, program,
                                                        as_another=as_another), answer)
                    left = self.directory / "left" / Path(name).parent
                    self.assertEqual(
                        tuple(versions.get((left / each).read_text(), "neither")
                              for each in ["a.txt", "b.txt"]), texts)
                    self.assertEqual((left / "a.txt").stat().st_nlink, 2)
                    self.assert_only(["a.txt", "b.txt"], left)

    def test_a_file_that_the_writer_does_not_own_stays_its_owners_on_a_full_disk(self):
        # Room for the new text in a file of its own, but not for the old file to grow to it as
        # well.
        old, new = 2_000_000, 3_000_000
        setup = f"chmod 777 . && {filled('a.txt', old, 'o')} && chmod 666 a.txt"
        typed = f'(do (write-to-file "a.txt" {doubled_to(new, "n")}) done)'
        for program in PROGRAMS:
            with self.subTest(program=program.name):
                self.setUp()
                answer = self.on_small_disk("ext4", 3_500_000, setup, typed, program,
                                            as_another=True)
                path = self.directory / "left" / "a.txt"
                self.assertIn((answer, runs(path.read_text())),
                              [(UNCLOSABLE, f"{old} o"), ("done", f"{new} n")])
                status = path.stat()
                self.assertEqual((status.st_uid, oct(status.st_mode & 0o7777)), (0, "0o666"))
                self.assert_only(["a.txt"], self.directory / "left")

    def test_a_file_written_over_on_btrfs_holds_one_text_whole(self):
        old = 2_000_000
        for program in PROGRAMS:
            for setup, name, names, new, free in [
                # The shorter text can be cloned in, where copying it would run out of room.
                (f"{filled('a.txt', old, 'A')} && ln a.txt b.txt", "a.txt", ["a.txt", "b.txt"],
                 1_000_000, 1_600_000),
                # The new text goes elsewhere, and there is not room enough to copy it over.
                (f"mkdir d && {filled('d/a.txt', old, 'A')} && chattr +i d", "d/a.txt",
                 ["a.txt"], 3_000_000, 2_800_000),
            ]:
                with self.subTest(name, new=new, program=program.name):
                    self.setUp()
                    typed = f'(do (write-to-file "{name}" {doubled_to(new, "B")}) done)'
                    answer = self.on_small_disk("btrfs", free, setup, typed, program)
                    left = self.directory / "left" / Path(name).parent
                    texts = [runs((left / each).read_text()) for each in names]
                    self.assertIn((answer, texts), [("done", [f"{new} B"] * len(names)),
                                                    (UNCLOSABLE, [f"{old} A"] * len(names))])
                    self.assert_only(names, left)


class AppendOnly(Directory):
    def test_a_directory_whose_names_cannot_be_removed_is_written_in_and_left_clean(self):
        line = '(write-to-file "d/a.txt" "new")'
        for program in PROGRAMS:
            for made, names in [("printf old >a.txt", ["a.txt"]),
                                ("printf old >a.txt && ln a.txt b.txt", ["a.txt", "b.txt"]),
                                ("true", ["a.txt"])]:
                with self.subTest(made, program=program.name):
                    self.setUp()
                    setup = f"mkdir d && (cd d && {made}) && chattr +a d"
                    if withheld("to make a directory append-only"):
                        # On a file system that has such directories.
                        answer = self.on_small_disk("ext4", MEGABYTE, setup, line, program)
                        left = self.directory / "left" / "d"
                    else:
                        subprocess.run(["sh", "-c", setup], cwd=self.directory, check=True)
                        left = self.directory / "d"
                        self.addCleanup(subprocess.run, ["chattr", "-a", left])
                        answer = type_in(self.directory, [line], program=program)[1][0]
                    self.assertEqual(
                        (answer, {each: (left / each).read_text() for each in os.listdir(left)}),
                        ('"new"', {each: "new" for each in names}))


class Durability(Directory):
    @needs("to trace system calls")
    # Where strace finds the path of each descriptor, to show it by.
    @needs("a process file system at /proc")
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
                    self.set_attributes(path, kept | (
                        {"security.capability": self.CAPABILITY} if IS_ROOT else {}))
                    inode = path.stat().st_ino
                    self.assertEqual(type_in(self.directory, [line], program=program)[0], 0)
                    self.assertNotEqual(path.stat().st_ino, inode, "not replaced")
                    self.assertEqual({attribute: os.getxattr(path, attribute)
                                      for attribute in os.listxattr(path)}, kept)
                    self.assertEqual(path.stat().st_mode & 0o777, 0o664)

    def test_a_file_without_an_access_control_list_is_given_none(self):
        # Lets nobody read, write and run each new file.
        default = struct.pack("<I" + "HHI" * 5, 2, 0x01, 7, 0xffffffff, 0x02, 7, NOBODY,
                              0x04, 5, 0xffffffff, 0x10, 7, 0xffffffff, 0x20, 5, 0xffffffff)
        for program in PROGRAMS:
            with self.subTest(program=program.name):
                self.setUp()
                path = self.make("f.txt", mode=0o640)
                self.set_attributes(self.directory, {"system.posix_acl_default": default})
                self.assert_typed(['(write-to-file "f.txt" "new")'], ['"new"'], program=program)
                self.assertEqual(
                    (oct(path.stat().st_mode & 0o7777),
                     "system.posix_acl_access" in os.listxattr(path)), ("0o640", False))


class WritingOver(Directory):
    """A file that the new one cannot replace is written over from it."""
    # A measure of a program's contents, and a signature of its attributes, as the system keeps
    # them: they vouch for the old text alone.
    MEASURE = b"\x04\x01" + bytes(20)
    SIGNATURE = b"\x02" + bytes(20)
    # What a writer says once it has waited a while for the lock on a.txt.
    WAITING = b"Waiting for another program's lock on a.txt\n"

    def test_new_contents_lose_what_belonged_to_the_old_ones(self):
        for program in PROGRAMS:
            for name, mode, attributes, links, kept_mode in [
                ("alone", 0o4755, {}, 1, 0o755),
                ("program", 0o4755, {"security.ima": self.MEASURE}, 2, 0o755),
                ("grouped", 0o2755, {"security.evm": self.SIGNATURE}, 2, 0o755),
                ("capable", 0o755, {"security.capability": Attributes.CAPABILITY}, 2, 0o755),
                # Without the group's execute bit, the set-group bit asks for mandatory locking.
                ("locking", 0o2644, {}, 2, 0o2644),
            ]:
                with self.subTest(name, program=program.name):
                    self.setUp()
                    path = self.make(name, mode=mode)
                    if links > 1:
                        os.link(path, self.directory / f"{name}.link")
                    self.set_attributes(path, attributes)
                    self.assert_typed([f'(write-to-file "{name}" "new")'], ['"new"'],
                                      program=program)
                    status = path.stat()
                    self.assertEqual((status.st_mode & 0o7777, status.st_nlink, path.read_text()),
                                     (kept_mode, links, "new"))
                    self.assertFalse(set(os.listxattr(path)) & set(attributes))

    @unittest.skipUnless(Path("/proc/locks").exists(), "needs /proc/locks, to see who waits")
    def writer_of_a_locked_file(self, lock):
        """Holds the lock on a.txt, linked to b.txt, and starts a program that writes a.txt. Gives
        the file that holds the lock, which lets it go once it is closed, and the process."""
        path = self.make("a.txt")
        os.link(path, self.directory / "b.txt")
        held = path.open("rb")
        self.addCleanup(held.close)
        fcntl.flock(held, lock)
        with tempfile.TemporaryFile() as typed:
            typed.write(b'(write-to-file "a.txt" "new")\n')
            typed.seek(0)
            process = subprocess.Popen(PROGRAM, cwd=self.directory, env=environment(),
                                       stdin=typed, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(process.kill)
        return held, process

    def test_a_writer_waits_for_another_to_finish(self):
        held, process = self.writer_of_a_locked_file(fcntl.LOCK_EX)
        with held:
            waiting = re.compile(rf"-> FLOCK +\S+ +WRITE +{process.pid} ")
            deadline = time.monotonic() + SECONDS
            while (not waiting.search(Path("/proc/locks").read_text()) and process.poll() is None
                   and time.monotonic() < deadline):
                time.sleep(0.001)
            self.assertIsNone(process.poll(), "the writer did not wait for the lock")
            self.assertEqual((self.directory / "b.txt").read_text(), "old")
        printed, errors = process.communicate(timeout=SECONDS)
        # A writer that has waited a second says so, and it may be seen waiting only after that.
        self.assertEqual(process.returncode, 0)
        self.assertIn(errors, [b"", self.WAITING])
        self.assertEqual(PROMPT.split(printed.decode())[1].strip(), '"new"')
        self.assertEqual((self.directory / "b.txt").read_text(), "new")
        self.assert_only(["a.txt", "b.txt"])

    @needs("to run a program as a member of a group")
    def test_a_member_of_the_group_writes_over_a_file_that_root_owns(self):
        # The directory gives its group to each file made in it, and lets the group make them.
        attributes = {"setuid": (0o4775, {}), "setgid": (0o2775, {}),
                      "capable": (0o775, {"security.capability": Attributes.CAPABILITY})}
        for program in PROGRAMS:
            with self.subTest(program=program.name):
                self.setUp()
                os.chown(self.directory, 0, GROUP)
                self.directory.chmod(0o2775)
                inodes = {}
                for name, (mode, kept) in attributes.items():
                    path = self.make(name, mode=mode)
                    self.set_attributes(path, kept)
                    inodes[name] = path.stat().st_ino
                copy, home = self.copy_for_another_user(program)
                self.assert_typed([f'(write-to-file "{name}" "new")' for name in attributes],
                                  ['"new"'] * len(attributes), wrapper=AS_A_MEMBER,
                                  program=copy, home=home)
                # The system takes away what a program gets from its file when another writes it.
                self.assertEqual({name: self.described(name) for name in attributes},
                                 {name: (inode, 0, GROUP, "0o775", "new", False)
                                  for name, inode in inodes.items()})
                self.assert_only(attributes)

    @needs("to run a program as a member of a group that keeps a file's rights")
    def test_a_writer_whom_the_system_leaves_a_files_rights_is_refused(self):
        # A writer that may not drop the set-user bit, and whom the system does not make drop it,
        # would leave the owner's rights on its own text: the old text goes back.
        for program in PROGRAMS:
            with self.subTest(program=program.name):
                self.setUp()
                os.chown(self.directory, 0, GROUP)
                self.directory.chmod(0o2775)
                inode = self.make("setuid", mode=0o4775).stat().st_ino
                copy, home = self.copy_for_another_user(program)
                self.assert_typed(['(write-to-file "setuid" "new")'], ["Failed to close stream"],
                                  wrapper=AS_A_MEMBER_WHO_KEEPS_RIGHTS, program=copy, home=home)
                self.assertEqual(self.described("setuid"),
                                 (inode, 0, GROUP, "0o4775", "old", False))
                self.assert_only(["setuid"])

    def described(self, name):
        path = self.directory / name
        status = path.stat()
        return (status.st_ino, status.st_uid, status.st_gid, oct(status.st_mode & 0o7777),
                path.read_text(), "security.capability" in os.listxattr(path))

    def test_a_writer_that_waits_for_a_lock_says_so_once_and_can_be_interrupted(self):
        for interruption in [None, signal.SIGTERM]:
            with self.subTest(signal.strsignal(interruption) if interruption else "let go"):
                self.setUp()
                # A reader's lock.
                held, process = self.writer_of_a_locked_file(fcntl.LOCK_SH)
                with held:
                    self.assertEqual(first_line(process.stderr, time.monotonic() + SECONDS),
                                     self.WAITING)
                    self.assertIsNone(process.poll(), "the writer stopped waiting")
                    self.assertEqual((self.directory / "b.txt").read_text(), "old")
                    if interruption:
                        process.send_signal(interruption)
                        self.assertEqual(process.wait(SECONDS), -interruption)
                printed, errors = process.communicate(timeout=SECONDS)
                if interruption:
                    texts = ["old", "old"]
                else:
                    self.assertEqual((process.returncode, errors), (0, b""))
                    self.assertEqual(PROMPT.split(printed.decode())[1].strip(), '"new"')
                    texts = ["new", "new"]
                self.assertEqual(
                    [(self.directory / name).read_text() for name in ["a.txt", "b.txt"]], texts)
                self.assert_only(["a.txt", "b.txt"])

    def test_writers_at_once_leave_one_text_and_a_reader_that_locks_sees_each_whole(self):
        letters = "xyz"
        texts = {f"{letter} * 2^17": letter * (1 << 17) for letter in letters}
        texts["old"] = "old"
        for links in [["a.txt"], ["a.txt", "b.txt"]]:
            with self.subTest(links=len(links)):
                self.setUp()
                path = self.make("a.txt")
                for name in links[1:]:
                    os.link(path, self.directory / name)
                lines = [DOUBLED, '(write-to-file "a.txt" (doubled 17 "{}"))', "(+ 1 2)"]
                # What each prints goes to a file, which it cannot fill as it would a pipe.
                printing = [tempfile.TemporaryFile() for _ in letters]
                writers = [subprocess.Popen(
                    PROGRAM, cwd=self.directory, env=environment(), stdin=subprocess.PIPE,
                    stdout=printed, stderr=subprocess.PIPE) for printed in printing]
                for writer, letter in zip(writers, letters):
                    writer.stdin.write("\n".join(lines).format(letter).encode() + b"\n")
                    writer.stdin.close()
                seen = set()
                while any(writer.poll() is None for writer in writers):
                    with path.open("rb") as reader:
                        fcntl.flock(reader, fcntl.LOCK_SH)
                        read = reader.read().decode()
                    seen.add(next((name for name, text in texts.items() if text == read),
                                  f"{len(read)} bytes of none"))
                for writer, letter, printed in zip(writers, letters, printing):
                    with writer.stderr:
                        errors = writer.stderr.read()
                    writer.wait(SECONDS)
                    printed.seek(0)
                    answers = [answer.strip() for answer in PROMPT.split(printed.read().decode())[2:]]
                    printed.close()
                    self.assertEqual((writer.returncode, answers[0][:2], answers[1]),
                                     (0, f'"{letter}', "3"), errors)
                self.assertLessEqual(seen, set(texts))
                left = {(self.directory / name).read_text() for name in links}
                self.assertEqual(len(left), 1)
                self.assertIn(left.pop(), list(texts.values())[:3])
                self.assert_only(links)

    @needs("to bind a file over another")
    def test_a_mount_point_is_written_over_as_open_would_write_it(self):
        source = self.make("source.txt")
        self.make("target.txt")
        self.make("p.vesk", "(define f X -> X)")
        self.make("p.om")
        binding = 'mount --bind source.txt target.txt && mount --bind target.txt p.om && exec "$0"'
        self.assert_typed(['(write-to-file "target.txt" "new")', '(bootstrap "p.vesk")'],
                          ['"new"', '"p.om"'],
                          wrapper=["unshare", "--map-root-user", "--mount", "sh", "-c", binding])
        self.assertRegex(source.read_text(), r"^\(defun f ")
        self.assert_only(["source.txt", "target.txt", "p.vesk", "p.om"])


if __name__ == "__main__":
    unittest.main(testRunner=SkipNotingRunner)
