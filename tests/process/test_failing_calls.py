"""What write-to-file leaves of a file when any one of the calls by which it changes the file fails.

A library loaded ahead of the program (failing_calls.c) counts those calls, and makes the Nth fail
as a full disk, a broken one or a quota would, or write only half of what it was asked to. A run
that fails nothing counts them, and then each is made to fail in a run of its own. After each run:

1. every name of the file holds its old text whole or its new one whole. The one split allowed is
   that of a file of the writer's own with other links, for which no room could be found: the name
   written may have taken a new file with the new text, while the other links keep the old one;
2. the program answers with success only where every name that it promised holds the new text;
3. the owner, group, permissions, access control list and capabilities are as they were, but that
   a program's set-user bit, set-group bit (where the group may execute) and capabilities may be
   gone from a name that holds the new text;
4. no new file of the program's (.vesk-...) is left beside the file, or in its temporary
   directory, nor a file that holds an old text (a.txt.old-...);
5. and the prompt answers the next input.

A run may also make a second call fail, each of those that the run with only the first failing
counted after it in turn, so as to reach what the program does when it cannot put the old text
back. It may then answer that the old text is kept in a file that it names: that file must hold
the old text whole, with the old owner or at least readable by the writer, and is removed. In that
case only may the names of the file hold neither text, and have lost what a new text may lose.
Or it may answer that the old text is whole but without what it gave a program, which it could
not give back: the names must then hold the old text, and may have lost only that.

By hand, with a build that lies elsewhere:

    VESK_BUILD=path/to/build VESK_FAILING_CALLS=build/tests/failing_calls.so \\
        python3 tests/process/test_failing_calls.py -v
"""
import concurrent.futures
import errno
import functools
import os
import re
import shutil
import stat
import struct
import subprocess
import tempfile
import unittest
from dataclasses import dataclass, field
from pathlib import Path

from support import (BUILD, MOUNTS, NOBODY, PROGRAM, PROMPT, ROOT, SECONDS, SkipNotingRunner,
                     environment, refusal, require, withheld)

LIBRARY = Path(os.environ.get("VESK_FAILING_CALLS", BUILD / "tests" / "failing_calls.so"))
KINDS = ["ENOSPC", "EIO", "EDQUOT", "SHORT"]
# The failures that say that there is no room for the new text.
NO_ROOM = {"ENOSPC", "EDQUOT", "SHORT"}

# Long enough that each copy of either takes several writes.
OLD = "old." * 37_500
NEW = "new" * (1 << 16)
TYPED = "\n".join(["(define doubled 0 S -> S N S -> (doubled (- N 1) (cn S S)))",
                   '(do (write-to-file "a.txt" (doubled 16 "new")) done)', "(+ 1 2)", ""])
SUCCESS = "done"
KEPT = re.compile(r"Failed to close stream; the old text is kept in (.+)")
# The old text is back on every name, but what it gave a program, which writing took from it,
# could not be given back.
STRIPPED = "Failed to close stream; the old text is whole, but not the rights that it gave a program"

# The attributes compared, as the system stores them: an access control list that lets nobody
# read and write the file, and the right of a program to open raw sockets, which belongs to its
# text as the set-user bit does.
ACCESS_LIST, CAPABILITIES = "system.posix_acl_access", "security.capability"
ACL = struct.pack("<I" + "HHI" * 5, 2, 0x01, 7, 0xffffffff, 0x02, 6, NOBODY, 0x04, 5, 0xffffffff,
                  0x10, 7, 0xffffffff, 0x20, 5, 0xffffffff)
RAW_SOCKETS = struct.pack("<5I", 0x02000000, 1 << 13, 0, 0, 0)


@dataclass(frozen=True)
class Scenario:
    name: str
    mode: int = 0o644  # None where there is no old file.
    links: tuple = ()  # The other names of the file.
    acl: bool = False
    capable: bool = False  # Given a capability, where the writer could give it back.
    theirs: bool = False  # Another user's file, in a directory that anyone may write to.
    closed: bool = False  # A directory in which no file may be made.


SCENARIOS = [
    Scenario("one link", mode=0o4755, acl=True),
    Scenario("two links", mode=0o2775, links=("b.txt",), capable=True),
    Scenario("new file", mode=None),
    Scenario("another user's", mode=0o666, theirs=True),
    Scenario("closed directory", acl=True, closed=True),
]
CLONING = SCENARIOS[:2]
# Those whose file may be written over in place, and so may need its old text put back.
WRITTEN_OVER = [scenario for scenario in SCENARIOS if scenario.links or scenario.theirs
                or scenario.closed]


@dataclass(frozen=True)
class Writer:
    name: str
    user: int
    group: int
    program: Path = PROGRAM
    home: Path = ROOT
    library: Path = LIBRARY
    becoming: dict = field(default_factory=dict, hash=False)


OTHER_USERS_RIGHTS = ["to run a program as another user", "to give a file to another user"]
THIS_USER = Writer("root" if os.geteuid() == 0 else f"user {os.geteuid()}", os.geteuid(),
                   os.getegid())


@dataclass
class Name:
    """What a name of the file held."""
    text: str
    inode: int
    owner: int
    group: int
    mode: int
    acl: bytes
    capabilities: bytes

    @classmethod
    def look(cls, path):
        try:
            status = os.lstat(path)
        except FileNotFoundError:
            return None
        return cls(path.read_text("latin-1"), status.st_ino, status.st_uid, status.st_gid,
                   stat.S_IMODE(status.st_mode), attribute(path, ACCESS_LIST),
                   attribute(path, CAPABILITIES))

    def says(self):
        if self.text in (OLD, NEW):
            return "the old text" if self.text == OLD else "the new text"
        return f"{len(self.text)} bytes of neither text"


def attribute(path, name):
    try:
        return os.getxattr(path, name, follow_symlinks=False)
    except OSError as error:
        if error.errno not in (errno.ENODATA, errno.ENOTSUP):
            raise
        return None


def lay_out(scenario, writer, directory):
    """The scenario's files, whose owner is the writer unless they are another user's."""
    owner = (NOBODY if writer.user == 0 else 0) if scenario.theirs else writer.user
    if scenario.mode is not None:
        path = directory / "a.txt"
        path.write_text(OLD, "latin-1")
        # Changing the owner drops the set-user bit, and the permissions set the list's own part.
        os.chown(path, owner, owner if scenario.theirs else writer.group)
        if scenario.acl:
            os.setxattr(path, ACCESS_LIST, ACL)
        path.chmod(scenario.mode)
        # Written over, the text would lose it, and only root may set it again.
        if scenario.capable and writer.user == 0:
            os.setxattr(path, CAPABILITIES, RAW_SOCKETS)
        for name in scenario.links:
            os.link(path, directory / name)
    if not scenario.theirs:
        os.chown(directory, writer.user, writer.group)
    directory.chmod(0o777 if scenario.theirs else 0o755)
    if scenario.closed and writer.user == 0:
        subprocess.run(["chattr", "+i", directory], check=True)
    elif scenario.closed:
        directory.chmod(0o555)


def run_case(scenario, writer, disk, kind, call, again=0):
    """Runs the program with the call failing, or none where it is 0, and the call that many after
    it too, where again is not 0. Gives the number of calls counted, and the promises that the run
    broke."""
    work = Path(tempfile.mkdtemp())
    directory = Path(tempfile.mkdtemp(dir=disk or work))
    try:
        work.chmod(0o755)
        report, temporary = work / "report", work / "temporary"
        report.touch()
        temporary.mkdir()
        for path in [report, temporary]:
            os.chown(path, writer.user, writer.group)
        lay_out(scenario, writer, directory)
        before = {name: Name.look(directory / name) for name in ["a.txt", *scenario.links]}
        failing = {"LD_PRELOAD": str(writer.library), "VESK_FAIL_CALL": str(call),
                   "VESK_FAIL_AGAIN": str(again), "VESK_FAIL_WITH": kind,
                   "VESK_FAIL_REPORT": str(report),
                   "TMPDIR": str(temporary),
                   # A sanitized program wants its runtime loaded first, as it is not here.
                   "ASAN_OPTIONS": "verify_asan_link_order=0"}
        done = subprocess.run([writer.program], cwd=directory, env=environment(writer.home) | failing,
                              input=TYPED.encode(), capture_output=True, timeout=SECONDS,
                              umask=0o022, **writer.becoming)
        after = {name: Name.look(directory / name) for name in before}
        answers = [answer.strip() for answer in PROMPT.split(done.stdout.decode("latin-1"))[1:]]
        kept = KEPT.fullmatch("".join(answers[1:2]))
        broken = []
        if kept:
            broken = look_at_kept(directory / kept[1], writer, before["a.txt"],
                                  [directory, temporary])
        left = [name for name in os.listdir(directory) + os.listdir(temporary)
                if name.startswith(".vesk-") or ".old-" in name]
        # The count, and the functions whose calls failed.
        said = report.read_text().split()
        counted, *failed = said or ["0"]
        broken += check(scenario, writer, kind if failed else None, before, after, done.returncode,
                        answers, bool(kept), answers[1:2] == [STRIPPED])
        if not said:
            broken.append("no report: was the library loaded?")
        if left:
            broken.append(f"left {left}")
        if call and not failed:
            broken.append("the call was never reached, though the run that failed nothing did")
        if again and len(failed) < 2:
            broken.append("the second call was never reached, though the run that failed only the "
                          "first did")
        if not call and (failed or answers[1:2] != [SUCCESS]):
            broken.append(f"with nothing failed, answers {answers[1:2]}")
    finally:
        if scenario.closed and writer.user == 0:
            subprocess.run(["chattr", "-i", directory], check=True)
        directory.chmod(0o755)
        shutil.rmtree(directory)
        shutil.rmtree(work)
    where = (f"{scenario.name}, as {writer.name}{', on btrfs' if disk else ''}, {kind}, call {call}"
             + (f" and call {call + again}" if again else ""))
    failed = " then ".join(failed) or "none"
    return int(counted), broken and f"{where} ({failed}): {'; '.join(broken)}"


def look_at_kept(path, writer, old, places):
    """What is wrong with the file that the program named as the one that holds the old text,
    which is removed once it has been looked at."""
    is_in_place = path.parent.resolve() in [place.resolve() for place in places]
    if not is_in_place or not re.fullmatch(r"a\.txt\.old-\w{6}", path.name):
        return [f"the old text is said to be kept in {path}, not in a.txt.old-XXXXXX beside the "
                "file or in the temporary directory"]
    kept = Name.look(path)
    if kept is None:
        return [f"the old text is said to be kept in {path.name}, which does not exist"]
    path.unlink()
    wrong = [] if kept.text == OLD else [kept.says()]
    if kept.owner != old.owner and not readable(kept, writer):
        wrong.append(f"owner {kept.owner}:{kept.group} and mode {kept.mode:o}")
    return [f"{path.name}, said to keep the old text: {', '.join(wrong)}"] if wrong else []


def readable(name, writer):
    """Whether the writer may read the file."""
    if writer.user == 0:
        return True
    bit = (stat.S_IRUSR if name.owner == writer.user
           else stat.S_IRGRP if name.group == writer.group else stat.S_IROTH)
    return name.mode & bit != 0


def check(scenario, writer, failure, before, after, status, answers, kept=False,
          stripped=False):
    """The promises that a run broke, given the kind of failure, if a call failed, what each name
    held before and after the run, and whether the program said that the old text is kept in a
    file of its own, which lets the names hold neither text, or that the old text is back without
    the rights of a program, which lets it have lost them."""
    broken = []
    if status != 0 or answers[2:3] != ["3"]:
        broken.append(f"the prompt did not go on: status {status}, answers {answers[1:]}")
    if any("the old text is lost" in answer for answer in answers[1:2]):
        broken.append(f"answers {answers[1]!r}")
    # A file that did not exist is made beside, and takes the name once the new text is whole in
    # it: so it is missing or holds the new text, and is never empty.
    made = Name("", 0, writer.user, writer.group, 0o644, None, None)
    files = {}
    for name, new in after.items():
        if new:
            files.setdefault(new.inode, []).append(name)
        elif before[name]:
            broken.append(f"{name} is gone")
    for names in files.values():
        old, new = before[names[0]], after[names[0]]
        texts = (OLD,) if stripped else (OLD, NEW) if old else (NEW,)
        wrong = [] if kept or new.text in texts else [new.says()]
        wrong += changes(old or made, new, kept or stripped)
        if wrong:
            broken.append(f"{', '.join(names)}: {', '.join(wrong)}")
    written, *others = before
    holds_new = {name: each is not None and each.text == NEW for name, each in after.items()}
    for name in others:
        if after[name] and after[written] and holds_new[name] != holds_new[written]:
            is_split = (holds_new[written] and failure in NO_ROOM and not scenario.theirs
                        and after[written].inode != before[written].inode
                        and after[name].inode == before[name].inode)
            if not is_split:
                broken.append(f"{written} holds {after[written].says()}, "
                              f"but {name} {after[name].says()}")
    if answers[1:2] == [SUCCESS] and not holds_new[written]:
        broken.append(f"success, though {written} holds "
                      f"{after[written].says() if after[written] else 'nothing'}")
    return broken


def changes(old, new, kept=False):
    """How a file's owner, group, permissions and attributes differ from what they were, beyond
    what new text may lose: a program's set-user and set-group bits, and its capabilities. Once the
    old text is said to be kept elsewhere, or to be back without them, the file may have lost
    them."""
    may_lose = new.text == NEW or kept
    droppable = stat.S_ISUID | (stat.S_ISGID if old.mode & stat.S_IXGRP else 0) if may_lose else 0
    found = []
    if (new.owner, new.group) != (old.owner, old.group):
        found.append(f"owner {new.owner}:{new.group}, not {old.owner}:{old.group}")
    if new.mode | droppable != old.mode | droppable or new.mode & ~old.mode:
        found.append(f"mode {new.mode:o}, not {old.mode:o}")
    if new.acl != old.acl:
        found.append(f"access list {'lost' if new.acl is None else 'changed'}")
    if new.capabilities != old.capabilities and not (may_lose and new.capabilities is None):
        found.append(f"capabilities {'lost' if new.capabilities is None else 'changed'}")
    return found


class FailingCalls(unittest.TestCase):
    def setUp(self):
        if not LIBRARY.exists():
            self.skipTest(f"needs the library that makes calls fail, built as {LIBRARY}")

    def assert_promises_kept(self, parts, kinds=KINDS, twice=False):
        """Runs each part, a scenario for a writer on a disk, with each call failing in turn in
        each way, and where it is asked for twice, each later call in turn with it. Fails with the
        first of the promises that the runs broke."""
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            counting = [(part, kind, pool.submit(run_case, *part, kind, 0))
                        for part in self.granted(parts) for kind in kinds]
            runs, firsts = [], []
            for part, kind, run in counting:
                runs.append(run)
                counted = run.result()[0]
                firsts += [(part, kind, call, pool.submit(run_case, *part, kind, call))
                           for call in range(1, counted + 1)]
            for part, kind, call, run in firsts:
                runs.append(run)
                if twice:
                    runs += [pool.submit(run_case, *part, kind, call, again)
                             for again in range(1, run.result()[0] - call + 1)]
            broken = [run.result()[1] for run in runs if run.result()[1]]
        if broken:
            shown = broken[:30] + [f"and {len(broken) - 30} more"] * (len(broken) > 30)
            self.fail(f"{len(broken)} of {len(runs)} runs broke a promise:\n" + "\n".join(shown))

    def granted(self, parts):
        """The parts that the machine lets run; the others are skipped with its reason."""
        for scenario, writer, disk in parts:
            why = None
            if scenario.theirs or writer.user != THIS_USER.user:
                why = lacking("to give a file to another user")
            if scenario.acl:
                why = why or lacking("to name another user in an access control list")
            if scenario.closed and writer.user == 0:
                why = why or immutable_refusal()
            if why:
                with self.subTest(scenario.name, writer=writer.name):
                    self.skipTest(why)
            else:
                yield scenario, writer, disk

    def another_user(self):
        """The other user, with a copy of the program and the library that it can read, or a skip
        with the machine's reason."""
        for right in OTHER_USERS_RIGHTS:
            if lacking(right):
                self.skipTest(lacking(right))
        copy = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, copy)
        copy.chmod(0o755)
        shutil.copytree(ROOT / "Omnel", copy / "Omnel")
        for each in [PROGRAM, LIBRARY]:
            shutil.copy(each, copy)
        return Writer("nobody", NOBODY, NOBODY, copy / PROGRAM.name, copy, copy / LIBRARY.name,
                      {"user": NOBODY, "group": NOBODY, "extra_groups": []})

    def test_as_this_user(self):
        self.assert_promises_kept([(scenario, THIS_USER, None) for scenario in SCENARIOS])

    def test_as_another_user(self):
        writer = self.another_user()
        self.assert_promises_kept([(scenario, writer, None) for scenario in SCENARIOS])

    def test_when_the_old_text_cannot_be_put_back_either(self):
        """A second call failing after each first one, which reaches the putting back of the old
        text and the keeping of it in a file of its own."""
        # A file with no name is named through /proc/self/fd, which is how the old text is kept.
        require(self, "a process file system at /proc")
        writers = [THIS_USER]
        if not any(map(lacking, OTHER_USERS_RIGHTS)):
            writers.append(self.another_user())
        self.assert_promises_kept(
            [(scenario, writer, None) for scenario in WRITTEN_OVER for writer in writers], ["EIO"],
            twice=True)

    def test_where_blocks_are_shared_between_files(self):
        # The disk is reached through the root of the process that holds it, in /proc.
        for right in ["a btrfs disk of its own", "a process file system at /proc"]:
            require(self, right)
        writers = [THIS_USER]
        if not any(map(lacking, OTHER_USERS_RIGHTS)):
            writers.append(self.another_user())
        disk = self.btrfs()
        self.assert_promises_kept(
            [(scenario, writer, disk) for scenario in CLONING for writer in writers])

    def btrfs(self):
        """A btrfs of the test's own, mounted in a mount namespace that a process keeps while the
        test lasts, and reached through that process's root."""
        directory = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, directory)
        point = directory / "disk"
        point.mkdir()
        holder = subprocess.Popen(
            ["unshare", "--mount", "sh", "-c", f"{MOUNTS['btrfs'][1]} && echo && exec sleep 1d",
             point, directory / "image"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(holder.communicate)
        self.addCleanup(holder.kill)
        if holder.stdout.readline() != b"\n":
            self.fail(f"the btrfs was not mounted: {holder.stderr.read().decode()}")
        return Path(f"/proc/{holder.pid}/root") / point.relative_to("/")


def lacking(right):
    """Why the test cannot have the right, in the words of require, or None where it can."""
    why = withheld(right)
    return why and f"needs {right}: {why}"


@functools.cache
def immutable_refusal():
    """Why a directory here cannot be made immutable, or None where it can."""
    with tempfile.TemporaryDirectory() as directory:
        why = refusal(["chattr", "+i", directory])
        if not why:
            subprocess.run(["chattr", "-i", directory], check=True)
    return why and f"needs a directory that takes no new file: {why}"


if __name__ == "__main__":
    unittest.main(testRunner=SkipNotingRunner)
