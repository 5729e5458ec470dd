#!/usr/bin/env python3
"""Checks that what the kernel does after it has run a program's code goes by name.

Makes random calls that hand the kernel code of the program's own: functions given to map, print
hooks in the values printed, and the rest of a proof after its unifications. That code rebinds a
function of the kernel, a primitive or a kernel function that the steps after it call, at a point
of the random call. Each definition that it puts in place takes a number, one more than the last
one's, and adds it to a count at each call that it is given while the random call runs, so that a
call of an earlier definition counts otherwise than one of the latest.

Each call runs in three ways, each in a new process: natively while every kernel function is in
place, where the native kernel may take its shortcuts until the program's code has run; natively
after a function has been rebound first, when the kernel runs its steps as they are written; and
in the evaluated kernel, but where EVALUATED_OTHERWISE says that it calls the rebound function
otherwise (tests/variants/evaluated.txt). The answers, or the errors, and the counts must agree.
Each run makes other calls, from a new seed that it prints.
"""
import argparse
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
    '[defun cn [a b] [vesk.join-strings [cons [if [= a "(@p "] "(tuple " a] [cons b []]]]]',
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
NAMES = [rebinding.split()[1] for rebinding in REBINDINGS]
# Each, once in place, counts its calls with the number that it took.
COUNTED = [re.sub(r"^(\[defun \S+ \[[^]]*\]) (.*)\]$",
                  r"\1 [do [count-call (set *definitions* (+ (value *definitions*) 1))] \2]]",
                  rebinding)
           for rebinding in REBINDINGS]
HOOKS = [f"(define hook{index} V -> (do (eval-om {rebinding}) \"<h{index}>\"))"
         for index, rebinding in enumerate(COUNTED)]
SETUP = ["(set *counting* false)",
         "(eval-om [defun count-call [n]"
         " [if [value *counting*] [set *calls* [+ [value *calls*] n]] skip]])",
         *HOOKS,
         "(define plain V -> \"<p>\")",
         "(define hooked F -> (address-> (absvector 1) 0 F))"]

ATOMS = ["a", "zz", "1", "2", "[]", '"s"', "2.5"]
BUDGETS = ["-1", "2", "3", "2.5", "3.0", "0.1", "4611686018427387904"]

# The functions that the steps call after the program's code, for each kind of call.
AFTER_MAP = ["cons", "tl", "hd", "=", "reverse", "vesk.map-h"]
AFTER_HOOK = ["tl", "-", "@s", "cn", "vesk.iter-list", "vesk.iter-vector", "vesk.app"]
AFTER_PROOF = ["=", "hd", "vesk.unwind", "vesk.bindv"]

# The functions that the evaluated kernel calls otherwise once the program's code has rebound them,
# for each kind of call. It reads the slot of a call's function before the arguments, so the cons
# that puts a result of map on the others, the @s that joins an item's text to the rest, and the cn
# and vesk.app that join a tuple's components, are those that were there before the code ran; its
# vesk.map-h is a loop, which never reads its slot again; and its evaluator makes a nest of calls of
# cons, of hd or of tl one node that calls none of them, as in assoc, which finds a hook.
EVALUATED_OTHERWISE = {
    "map": {"cons", "vesk.map-h"},
    "printing": {"@s", "cn", "vesk.app", "cons", "hd", "tl"},
    "proof": {"cons", "hd", "tl"},
}


def choose(rng, names):
    """Mostly one that the steps call after the program's code, and sometimes any other."""
    candidates = [index for index, name in enumerate(NAMES) if name in names]
    return rng.choice(candidates) if rng.random() < 0.75 else rng.randrange(len(REBINDINGS))


def make_value(rng, depth, hooks):
    """A value to print, with hooks among its items."""
    choice = rng.random() if depth > 0 else 0
    if choice < 0.3:
        return rng.choice(ATOMS)
    if choice < 0.5:
        return rng.choice(hooks)
    items = [make_value(rng, depth - 1, hooks) for _ in range(rng.randint(1, 5))]
    if choice < 0.75:
        tail = f" | {rng.choice(ATOMS[:3])}" if rng.random() < 0.2 else ""
        return f"[{' '.join(items)}{tail}]"
    if choice < 0.85:
        return f"(@v {' '.join(items)} <>)"
    if choice < 0.92:
        # A block whose first slot is neither a number nor a function's name: it prints as <<...>>.
        block = f"(absvector {len(items) + 1})"
        for slot, item in enumerate(['"s"', *items]):
            block = f"(address-> {block} {slot} {item})"
        return block
    return f"(@p {items[0]} {make_value(rng, depth - 1, hooks)})"


def make_printing(rng):
    """A call that prints a value with hooks in it, and the function that a hook rebinds."""
    index = choose(rng, AFTER_HOOK)
    hooks = ["(hooked plain)", *[f"(hooked hook{index})"] * 2]
    value = f"[{' '.join(make_value(rng, 2, hooks) for _ in range(rng.randint(2, 6)))}]"
    budget = f"(set *maximum-print-sequence-size* {rng.choice(BUDGETS)})"
    shown = f"(make-string \"{rng.choice(['~A', '~S', '~R'])}\" {value})"
    return f"(do {budget} {shown})", NAMES[index]


def make_map_call(rng):
    """A call of map, and the function that its function rebinds."""
    index = choose(rng, AFTER_MAP)
    items = [rng.choice(["a", "zz", "1", "2", "[]", "[zz]"]) for _ in range(rng.randint(1, 6))]
    trigger = rng.choice(items + items + ["none"])
    result = rng.choice(["X", "X", "[X X]", "zz"])
    function = f"(/. X (do (if (= X {trigger}) (eval-om {COUNTED[index]}) skip) {result}))"
    call = f"(map {function} [{' '.join(items)}])"
    return rng.choice([call, call, f"(map (/. L [L]) {call})"]), NAMES[index]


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
    """A query whose rest of the proof comes between its unifications, and the function that the
    rest rebinds."""
    index = choose(rng, AFTER_PROOF)
    goals = []
    for _ in range(rng.randint(1, 2)):
        term = make_term(rng, 3)
        goals.append(f"({rng.choice(['is', 'is!'])} {term} {blur(rng, term)})")
    rest = f"(when (do (eval-om {COUNTED[index]}) {rng.choice(['true', 'false'])}))"
    goals.insert(rng.randint(1, len(goals)), rest)
    end = rng.choice(["", "(return [X Y Z])", "(return 0)", "(return X)"])
    return f"(prolog? {' '.join(goals)} {end})", NAMES[index]


MAKERS = {"map": make_map_call, "printing": make_printing, "proof": make_proof}


def counting(call):
    """The count of the calls that the definitions that the call has put in place were given while
    it ran, with its value or its error. A tuple of the two prints them whole, whatever of the
    printer's steps the call has rebound."""
    stop = "(set *counting* false)"
    return (f"(do (set *definitions* 0) (set *calls* 0) (set *counting* true)"
            f" (trap-error (let Result {call} (do {stop} (@p (value *calls*) Result)))"
            f" (/. E (do {stop} (@p (value *calls*) (error-to-string E))))))")


def answer(options, prelude, call):
    """What the program prints for the call, after the set-up."""
    lines = [*prelude, *SETUP]
    # A rebinding can leave the prompt unable to read the end of the input, which it then says.
    output = type_at_prompt(options, [*lines, counting(call)], {}, subprocess.DEVNULL).stdout
    parts = PROMPT.split(output)
    return parts[len(lines) + 1].strip() if len(parts) > len(lines) + 1 else "(no answer)"


def main():
    options = parse_options(__doc__, count=240, seed=None, evaluated=True)
    rng = random.Random(options.seed)
    kinds = [*MAKERS]
    calls = [(kind, *MAKERS[kind](rng))
             for kind in (kinds[index % len(kinds)] for index in range(options.count))]
    evaluated = argparse.Namespace(**{**vars(options), "program": options.evaluated})
    ways = {"native": (options, []),
            "rebound": (options, ["(eval-om [defun version [] [value *version*]])"]),
            "evaluated": (evaluated, [])}
    questions = [(index, way) for index, (kind, _, rebound) in enumerate(calls) for way in ways
                 if way != "evaluated" or rebound not in EVALUATED_OTHERWISE[kind]]
    with ThreadPoolExecutor() as pool:
        given = [*pool.map(lambda question: answer(*ways[question[1]], calls[question[0]][1]),
                           questions)]
    answers = [{} for _ in calls]
    for (index, way), text in zip(questions, given):
        answers[index][way] = text
    failed = 0
    for (_, code, _), answered in zip(calls, answers):
        if len(set(answered.values())) > 1:
            failed += 1
            print(f"FAIL {code}")
            for way, text in answered.items():
                print(f"  {way + ':':10} {text}")
    print(f"{len(calls) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
