"""Starts Vesk as a process, under the conditions that a test sets, and collects how it ended.

CTest names the build in VESK_BUILD, and the test in VESK_TEST. By hand:

    python3 tests/process/test_limits.py -k memory
"""
import ctypes
import functools
import os
import re
import resource
import shutil
import struct
import subprocess
import sys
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

NOBODY = 65534
# A group that no user of the system is in, for the other user to be a member of.
GROUP = 4242
# What runs a program as that member.
AS_A_MEMBER = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", f"--groups={GROUP}"]
# The same member, with the capability that keeps the system from taking a program's rights away
# from a file that it writes.
AS_A_MEMBER_WHO_KEEPS_RIGHTS = [*AS_A_MEMBER, "--inh-caps=+fsetid", "--ambient-caps=+fsetid"]

# How a file system of each kind is mounted on "$0", in a mount namespace of its own. A tmpfs needs
# no root where users may make a namespace, but an image needs root and a loop device; "$1" names
# the image. A btrfs cannot be made as small as a mebibyte, nor an ext4 with room for a few
# megabytes beside its journal.
MOUNTS = {
    "tmpfs": (["--map-root-user"], 'mount -t tmpfs -o size=1m none "$0"'),
    "ext2": ([], 'truncate -s 1m "$1" && mkfs.ext2 -q -m 0 "$1" && mount -o loop "$1" "$0" && '
                 'rmdir "$0/lost+found"'),
    "ext4": ([], 'truncate -s 16m "$1" && mkfs.ext4 -q -m 0 "$1" && mount -o loop "$1" "$0" && '
                 'rmdir "$0/lost+found"'),
    "btrfs": ([], 'truncate -s 256m "$1" && mkfs.btrfs -q "$1" >/dev/null && '
                  'mount -o loop "$1" "$0"'),
}
# The right that a disk of each kind needs.
DISKS = {"tmpfs": "a tmpfs of its own", "ext2": "an ext2 disk of its own",
         "ext4": "an ext4 disk of its own", "btrfs": "a btrfs disk of its own"}


def refusal(command, **options):
    """Why the machine would not run the command through, or None where it did."""
    if not shutil.which(command[0]):
        return f"there is no {command[0]}"
    try:
        done = subprocess.run(command, capture_output=True, timeout=SECONDS, **options)
    except (OSError, subprocess.SubprocessError) as error:
        return str(error)
    if done.returncode == 0:
        return None
    # Whole: a last line may be only a hint, such as mount's that dmesg may say more.
    said = " ".join(line.strip() for line in done.stderr.decode("latin-1").splitlines()
                    if line.strip())
    return said or f"{command[0]} ended with status {done.returncode}"


def open_terminal():
    # Where the system gives no terminal, pty.openpty looks for the old devices of BSD, and says
    # only that it found none of those.
    try:
        descriptors = os.openpty()
    except OSError as error:
        raise OSError(f"openpty: {error.strerror}") from error
    for descriptor in descriptors:
        os.close(descriptor)


def mount(kind):
    user, mounting = MOUNTS[kind]
    with tempfile.TemporaryDirectory() as directory:
        point = Path(directory, "disk")
        point.mkdir()
        why = refusal(["unshare", *user, "--mount", "sh", "-c", mounting, point,
                       Path(directory, "image")])
    if why:
        raise OSError(why)


def bind():
    with tempfile.TemporaryDirectory() as directory:
        for name in ["source", "target"]:
            Path(directory, name).touch()
        why = refusal(["unshare", "--map-root-user", "--mount", "sh", "-c",
                       'mount --bind "$0/source" "$0/target"', directory])
    if why:
        raise OSError(why)


def give_away():
    if os.geteuid() == NOBODY:
        raise OSError("this is the other user")
    with tempfile.NamedTemporaryFile() as file:
        try:
            os.chown(file.name, NOBODY, NOBODY)
        except OSError as error:
            raise OSError(f"chown to {NOBODY}:{NOBODY}: {error.strerror}") from error


def become_another():
    if os.geteuid() == NOBODY:
        raise OSError("this is the other user")
    reading, writing = os.pipe()
    child = os.fork()
    if child == 0:
        said = b""
        for name, call in [("setgid", os.setgid), ("setuid", os.setuid)]:
            try:
                call(NOBODY)
            except OSError as error:
                said = f"{name}({NOBODY}): {error.strerror}".encode()
                break
        os.write(writing, said)
        os._exit(0)
    os.close(writing)
    with open(reading, "rb") as told:
        said = told.read().decode()
    os.waitpid(child, 0)
    if said:
        raise OSError(said)


def access_list(user):
    """An access control list that lets the user read and write, as the system stores it."""
    return struct.pack("<I" + "HHI" * 5, 2, 0x01, 6, 0xffffffff, 0x02, 6, user,
                       0x04, 4, 0xffffffff, 0x10, 6, 0xffffffff, 0x20, 4, 0xffffffff)


def name_another_in_an_access_list():
    with tempfile.NamedTemporaryFile() as file:
        try:
            os.setxattr(file.name, "system.posix_acl_access", access_list(NOBODY))
        except OSError as error:
            raise OSError(f"setting system.posix_acl_access: {error.strerror}") from error


def join_a_group():
    why = refusal([*AS_A_MEMBER, "true"])
    if why:
        raise OSError(why)


def join_a_group_keeping_rights():
    why = refusal([*AS_A_MEMBER_WHO_KEEPS_RIGHTS, "true"])
    if why:
        raise OSError(why)


def make_append_only():
    """On the file system of the tests' directories."""
    with tempfile.TemporaryDirectory() as directory:
        why = refusal(["chattr", "+a", directory])
        subprocess.run(["chattr", "-a", directory], capture_output=True)
    if why:
        raise OSError(why)


def see_the_parents_processes():
    why = refusal(["unshare", "--map-root-user", "--pid", "--fork", "true"])
    if why:
        raise OSError(why)


class MemoryGroup:
    """A memory control group of the test's own, below the root of the hierarchy that holds the
    memory controller, in either version of the groups: `limit` bytes, and the kills that the
    system made there."""

    def __init__(self, limit, parent=None):
        self.is_unified, root = parent and (parent.is_unified, parent.path) or memory_hierarchy()
        self.path = Path(tempfile.mkdtemp(prefix="vesk-", dir=root))
        (self.path / ("memory.max" if self.is_unified else "memory.limit_in_bytes")).write_text(
            str(limit))

    def kills(self):
        events = self.path / ("memory.events" if self.is_unified else "memory.oom_control")
        found = re.search(r"^oom_kill (\d+)", events.read_text(), re.MULTILINE)
        return int(found[1]) if found else 0

    def join(self):
        """Run by a child before the program: it goes into the group."""
        (self.path / "cgroup.procs").write_text(str(os.getpid()))

    def remove(self):
        self.path.rmdir()


def memory_hierarchy():
    """Whether the memory controller's hierarchy is the unified one, and where it is mounted."""
    for line in Path("/proc/self/mountinfo").read_text().splitlines():
        fields = line.split()
        kind, options = fields[fields.index("-") + 1], fields[-1]
        if kind == "cgroup" and "memory" in options.split(","):
            return False, fields[4]
        if kind == "cgroup2" and "memory" in Path(fields[4], "cgroup.controllers").read_text():
            return True, fields[4]
    raise OSError("no hierarchy of control groups holds the memory controller")


def make_a_memory_group():
    group = MemoryGroup(64 * MEGABYTE)
    group.remove()


def trace():
    why = refusal(["strace", "-o", "/dev/null", "true"])
    if why:
        raise OSError(why)


def see_processes():
    Path("/proc/self/status").read_bytes()


# What each right lets a test do, tried once as the test would. Each raises OSError where the
# machine withholds it.
RIGHTS = {
    "a terminal": open_terminal,
    **{right: functools.partial(mount, kind) for kind, right in DISKS.items()},
    "to bind a file over another": bind,
    "to give a file to another user": give_away,
    "to run a program as another user": become_another,
    "to run a program as a member of a group": join_a_group,
    "to run a program as a member of a group that keeps a file's rights": join_a_group_keeping_rights,
    "to make a directory append-only": make_append_only,
    "a process namespace whose /proc is its parent's": see_the_parents_processes,
    "to trace system calls": trace,
    "a memory control group of its own": make_a_memory_group,
    "to name another user in an access control list": name_another_in_an_access_list,
    # Where /dev/stdout and /dev/fd lead, and where a process's files, memory and threads are seen.
    "a process file system at /proc": see_processes,
}


@functools.cache
def withheld(right):
    """Why the machine withholds the right, or None where it grants it."""
    try:
        RIGHTS[right]()
    except OSError as error:
        return told(error)
    return None


def told(error):
    """What an OSError says, with the file that it names."""
    if error.strerror and error.filename:
        return f"{error.strerror}: {error.filename}"
    return error.strerror or str(error)


def require(test, right):
    """Skips the test, with the reason, unless the machine grants the right."""
    why = withheld(right)
    if why:
        test.skipTest(f"needs {right}: {why}")


def needs(right):
    """The same, for a test method."""
    def decorate(method):
        @functools.wraps(method)
        def checked(test, *arguments, **options):
            require(test, right)
            return method(test, *arguments, **options)
        return checked
    return decorate


@dataclass
class Ending:
    status: int
    answers: list  # What followed each prompt.
    errors: str
    kept: dict = field(default_factory=dict)  # The files asked for, as the process left them.


def environment(home=ROOT):
    others = {name: text for name, text in os.environ.items() if name != "VESKRUN_HOME"}
    return others | ({"VESKRUN_HOME": str(home)} if home else {})


# The names of the limits, for the reasons of skips.
LIMIT_NAMES = {getattr(resource, name): name for name in dir(resource)
               if name.startswith("RLIMIT_")}


def limiting(limits):
    """What a child runs before the program, to hold it to the limits: each a value for its soft
    and hard limits both, or a pair of them. A limit may only be lowered from the hard limit that
    this process was given: only a privileged process may raise that, and a machine may set its
    own. Where a test needs more than it was given, it is skipped, with the limit that it needed
    and the one that it had."""
    pairs = {limit: value if isinstance(value, tuple) else (value, value)
             for limit, value in (limits or {}).items()}
    for limit, pair in pairs.items():
        given = resource.getrlimit(limit)[1]
        needed = max(pair, key=unlimited_last)
        if unlimited_last(needed) > unlimited_last(given):
            raise unittest.SkipTest(f"needs {LIMIT_NAMES[limit]} of {shown_limit(needed)}, above "
                                    f"the hard limit of {shown_limit(given)} that it was given")

    def set_limits():
        for limit, pair in pairs.items():
            resource.setrlimit(limit, pair)
    return set_limits


def unlimited_last(value):
    return float("inf") if value == resource.RLIM_INFINITY else value


def shown_limit(value):
    return "no limit" if value == resource.RLIM_INFINITY else f"{value:,}"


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


# The flag of the process's personality that keeps the system from placing its stack, its heap and
# its libraries anew at each run.
ADDR_NO_RANDOMIZE = 0x0040000
C_LIBRARY = ctypes.CDLL(None, use_errno=True)


def placed_as_ever(limits):
    """What a child runs before the program, to hold it to the limits and, where the machine lets
    it, to have its memory laid out as in every other run.

    A collector that takes any word for a reference wherever it may be one holds, now and then, a
    block that a word which is no reference seems to point to. A word whose lower half a number
    was written over, with the upper half of an address left from before, looks like an address
    that ends in zeros; when the heap happens to lie across such an address, the block there is
    kept, and all that it leads to, which in a deep proof is most of the proof. How often that
    happens depends on where the system put the heap, so a figure of memory is only comparable
    between runs with the same layout."""
    set_limits = limiting(limits)

    def prepare():
        set_limits()
        current = C_LIBRARY.personality(0xffffffff)
        if current != -1:
            C_LIBRARY.personality(current | ADDR_NO_RANDOMIZE)
    return prepare


def peak_megabytes(lines, limits=None):
    """The most memory that the process held while it answered the lines, and the answers."""
    with tempfile.TemporaryDirectory() as directory:
        with tempfile.TemporaryFile() as typed, tempfile.TemporaryFile() as printed:
            typed.write("\n".join(lines).encode("latin-1"))
            typed.seek(0)
            process = subprocess.Popen([PROGRAM], cwd=directory, env=environment(), stdin=typed,
                                       stdout=printed, preexec_fn=placed_as_ever(limits))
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


def note_skip(case, reason):
    """Where scripts/test asks for them, in the directory that VESK_SKIPS names: a line for the
    case, which it prints after CTest's summary."""
    directory = os.environ.get("VESK_SKIPS")
    if directory:
        test = os.environ.get("VESK_TEST", Path(sys.argv[0]).name)
        with open(Path(directory, f"{test}-{os.getpid()}"), "a") as notes:
            notes.write(" ".join(f"{test} {case}: {reason}".split()) + "\n")


class SkipNotingResult(unittest.TextTestResult):
    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        # A subtest's id names its parameters too.
        note_skip(test.id().removeprefix("__main__."), reason)


class SkipNotingRunner(unittest.TextTestRunner):
    """Runs the tests as unittest.main would, and notes each skip for scripts/test."""
    resultclass = SkipNotingResult
