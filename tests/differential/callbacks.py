#!/usr/bin/env python3
"""Checks that what the kernel does after it has run a program's code goes by name.

Makes random calls that hand the kernel code of the program's own: functions given to map, print
hooks in the values printed, and the rest of a proof after its unifications. That code rebinds a
function of the kernel, a primitive or a kernel function that the steps after it call, at a point
of the random call. Each call runs twice, each time in a new process: while every kernel function
is in place, where the native kernel may take its shortcuts until the program's code has run, and
after a function has been rebound first, when the kernel runs its steps as they are written. The
answers, or the errors, must agree.
"""
import random
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

from support import PROMPT, parse_options, type_at_prompt

# Each works as the original does, but for a mark where the steps after the program's code use it.
REBINDINGS = [
    "[defun cons [a b] [if [= a zz] [c.mcons seen b] [c.mcons a b]]]",
    "[defun tl [l] [if [and [cons? l] [cons? [c.nth-tl 1 l]]] [c.nth-tl 2 l] [c.nth-tl 1 l]]]",
    "[defun hd [l] [let h [c.nth-hd 1 l] [if [vesk.pvar? h] new h]]]",
    "[defun = [x y] [cond [[vesk.same? y false] [or [vesk.same? x false] [vesk.same? x 0]]]"
    " [[and [number? x] [number? y]] [and [>= x y] [<= x y]]]"
    " [[and [cons? x] [cons? y]] [and [= [hd x] [hd y]] [= [tl x] [tl y]]]]"
    " [[and [string? x] [string? y]] [vesk.same? [intern x] [intern y]]] [true [vesk.same? x y]]]]",
    "[defun - [a b] [+ a [* -2 b]]]",
    '[defun @s [a b] [cn a [cn "," b]]]',
    "[defun reverse [l] [c.mcons reversed l]]",
    "[defun vesk.map-h [f l done] [c.mcons mapped [c.mcons l done]]]",
    "[defun vesk.iter-list [l mode max] [str [c.mcons max l]]]",
    "[defun vesk.iter-vector [v n mode max] [str [c.mcons n max]]]",
    '[defun vesk.app [x after mode]'
    ' [cn [if [= x zz] "app:" ""] [cn [vesk.arg->str x mode] after]]]',
    "[defun vesk.unwind [v b r]"
    " [do [vesk.bindv v vesk.-null- b] [if [= r false] r [c.mcons unwound r]]]]",
    "[defun vesk.bindv [v x b] [address-> b [<-address v 1] [if [= x 1] one x]]]",
    "[defun version [] [value *version*]]",
]
HOOKS = [f"(define hook{index} V -> (do (eval-om {rebinding}) \"<h{index}>\"))"
         for index, rebinding in enumerate(REBINDINGS)]
SETUP = [*HOOKS,
         "(define plain V -> \"<p>\")",
         "(define hooked F -> (address-> (absvector 1) 0 F))"]

ATOMS = ["a", "zz", "1", "2", "[]", '"s"', "2.5"]
BUDGETS = ["-1", "2", "3", "2.5", "3.0", "0.1", "4611686018427387904"]

# The functions that the steps call after the program's code, for each kind of call.
AFTER_MAP = ["cons", "tl", "hd", "=", "reverse", "vesk.map-h"]
AFTER_HOOK = ["tl", "-", "@s", "vesk.iter-list", "vesk.iter-vector", "vesk.app"]
AFTER_PROOF = ["=", "hd", "vesk.unwind", "vesk.bindv"]


def choose(rng, names):
    """Mostly one that the steps call after the program's code, and sometimes any other."""
    candidates = [index for index, rebinding in enumerate(REBINDINGS)
                  if rebinding.split()[1] in names]
    return rng.choice(candidates) if rng.random() < 0.75 else rng.randrange(len(REBINDINGS))


def rebinding(rng, names):
    return f"(eval-om {REBINDINGS[choose(rng, names)]})"


def make_value(rng, depth, hooks):
    """A value to print, with hooks among its items."""
    choice = rng.random() if depth > 0 else 0
    if choice < 0.3:
        return rng.choice(ATOMS)
    if choice < 0.5:
        return rng.choice(hooks)
    items = [make_value(rng, depth - 1, hooks) for _ in range(rng.randint(1, 5))]
    if choice < 0.8:
        tail = f" | {rng.choice(ATOMS[:3])}" if rng.random() < 0.2 else ""
        return f"[{' '.join(items)}{tail}]"
    if choice < 0.9:
        return f"(@v {' '.join(items)} <>)"
    return f"(@p {items[0]} {make_value(rng, depth - 1, hooks)})"


def make_printing(rng):
    hooks = ["(hooked plain)", f"(hooked hook{choose(rng, AFTER_HOOK)})"]
    value = f"[{' '.join(make_value(rng, 2, hooks) for _ in range(rng.randint(2, 6)))}]"
    budget = f"(set *maximum-print-sequence-size* {rng.choice(BUDGETS)})"
    shown = rng.choice([value, f"(make-string \"{rng.choice(['~A', '~S', '~R'])}\" {value})"])
    return f"(do {budget} {shown})"


def make_map_call(rng):
    items = [rng.choice(["a", "zz", "1", "2", "[]", "[zz]"]) for _ in range(rng.randint(1, 6))]
    trigger = rng.choice(items + items + ["none"])
    result = rng.choice(["X", "X", "[X X]", "zz"])
    function = f"(/. X (do (if (= X {trigger}) {rebinding(rng, AFTER_MAP)} skip) {result}))"
    call = f"(map {function} [{' '.join(items)}])"
    return rng.choice([call, call, f"(map (/. L [L]) {call})"])


def make_term(rng, depth):
    if depth == 0 or rng.random() < 0.3:
        return rng.choice(["X", "Y", "Z", "_", "a", "zz", "1", "0", "[]"])
    items = [make_term(rng, depth - 1) for _ in range(rng.randint(1, 3))]
    tail = f" | {make_term(rng, 0)}" if rng.random() < 0.2 else ""
    return f"[{' '.join(items)}{tail}]"


def blur(rng, term):
    """The term with some of its leaves made variables, so that the two will mostly unify."""
    return re.sub(r"[^\s\[\]|]+|\[\]",
                  lambda leaf: rng.choice(["X", "Y", "Z", "_"]) if rng.random() < 0.3 else leaf[0],
                  term)


def make_proof(rng):
    goals = []
    for _ in range(rng.randint(1, 2)):
        term = make_term(rng, 3)
        goals.append(f"({rng.choice(['is', 'is!'])} {term} {blur(rng, term)})")
    rest = f"(when (do {rebinding(rng, AFTER_PROOF)} {rng.choice(['true', 'false'])}))"
    goals.insert(rng.randint(1, len(goals)), rest)
    end = rng.choice(["", "(return [X Y Z])", "(return 0)", "(return X)"])
    return f"(prolog? {' '.join(goals)} {end})"


def answer(options, prelude, call):
    """What the program prints for the call, after the set-up."""
    lines = [*prelude, *SETUP]
    # A rebinding can leave the prompt unable to read the end of the input, which it then says.
    output = type_at_prompt(options, [*lines, call], {}, subprocess.DEVNULL).stdout
    parts = PROMPT.split(output)
    return parts[len(lines) + 1].strip() if len(parts) > len(lines) + 1 else "(no answer)"


def main():
    options = parse_options(__doc__, count=240)
    rng = random.Random(options.seed)
    makers = [make_map_call, make_printing, make_proof]
    calls = [makers[index % len(makers)](rng) for index in range(options.count)]
    preludes = [[], ["(eval-om [defun version [] [value *version*]])"]]
    with ThreadPoolExecutor() as pool:
        native, rebound = ([*pool.map(lambda call: answer(options, prelude, call), calls)]
                           for prelude in preludes)
    failed = 0
    for call, first, second in zip(calls, native, rebound):
        if first != second:
            failed += 1
            print(f"FAIL {call}\n  native:  {first}\n  rebound: {second}")
    print(f"{len(calls) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
