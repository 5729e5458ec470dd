"""What the checks on random programs have in common."""
import argparse
import os
import random
import re
import shlex
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

SECONDS = 600


def parse_options(description, count, seed=1, evaluated=False):
    """The options of a check. Where `seed` is None, each run takes a new seed, and says which, so
    that --seed can run it again. With `evaluated`, the check runs the evaluated kernel too."""
    parser = argparse.ArgumentParser(description=description,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", default="build/veskrun", help="default: %(default)s")
    if evaluated:
        parser.add_argument("--evaluated", default="build/veskrun-evaluated",
                            help="the program of the evaluated kernel; default: %(default)s")
    parser.add_argument("--home", default=".", help="the directory that holds Omnel/")
    parser.add_argument("--seed", type=int, default=seed,
                        help="default: " + ("a new one each run" if seed is None else str(seed)))
    parser.add_argument("--count", type=int, default=count,
                        help="definitions; default: %(default)s")
    parser.add_argument("--skip", default="none",
                        help="large: this build cannot run long searches; default: %(default)s")
    options = parser.parse_args()
    if options.seed is None:
        options.seed = random.SystemRandom().randrange(1 << 32)
        print(f"seed {options.seed}", flush=True)
    return options


def expand(rng, grammar, kind, depth):
    """Random text of a kind.

    A grammar gives each kind its choices, in which {kind} stands for more text. The first choice
    ends the recursion, and a repeated choice is more likely.
    """
    choice = rng.choice(grammar[kind]) if depth > 0 else grammar[kind][0]
    # Only a kind that contains others uses up depth, so that names and atoms stay varied.
    return re.sub(r"{(\w+)}", lambda hole: expand(
        rng, grammar, hole[1], 1 if hole[1] in ("atom", "name", "leaf") else depth - 1), choice)


def type_at_prompt(options, inputs, files, errors=None):
    """Runs the program to the end of the inputs, in a new directory that holds the files. What it
    writes to standard error goes where `errors` says, as subprocess takes it."""
    command = [os.path.abspath(word) if os.path.isfile(word) else word
               for word in shlex.split(options.program)]
    with tempfile.TemporaryDirectory() as directory:
        for name, text in files.items():
            Path(directory, name).write_text(text)
        return subprocess.run(command, input="\n".join(inputs) + "\n", cwd=directory, text=True,
                              env={**os.environ, "VESKRUN_HOME": os.path.abspath(options.home)},
                              stdout=subprocess.PIPE, stderr=errors, timeout=SECONDS)


PROMPT = re.compile(r"\n\(\d+[-+]\) ")
# Once this is rebound, no kernel function takes anything on trust.
REBINDING = "(define vesk.incinfs -> (set vesk.*infs* (+ (value vesk.*infs*) 1)))"


def compare_in_place_and_by_steps(options, questions, settings=()):
    """Asks the questions twice, after the settings: while every kernel function is in place, and
    after one has been rebound, when the kernel runs its steps as they are written. Prints each
    pair of answers that differ, and gives the exit status."""
    def answer(prelude):
        lines = [*prelude, *settings]
        output = type_at_prompt(options, [*lines, *questions], {}).stdout
        return PROMPT.split(output)[len(lines) + 1:len(lines) + 1 + len(questions)]

    with ThreadPoolExecutor() as pool:
        trusted, stepped = pool.map(answer, [[], [REBINDING]])
    failed = 0
    for question, first, second in zip(questions, trusted, stepped):
        if first.strip() != second.strip():
            failed += 1
            print(f"FAIL {question}\n  in place: {first.strip()}\n  by steps: {second.strip()}")
    if len(trusted) != len(questions) or len(stepped) != len(questions):
        failed += 1
        print("FAIL: not every question was answered")
    print(f"{len(questions) - failed} passed, {failed} failed")
    return 1 if failed else 0
