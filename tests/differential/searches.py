#!/usr/bin/env python3
"""Checks that a proof which does not run a failed rest again ends as the one that does.

Makes random typed definitions and forms, many of them with terms that can be typed in more ways
than one and with a slip somewhere, and loads each from a file of its own, twice: once as the
checker runs, where the rest of a proof that has failed after a goal, and after the same values of
the goal's unbound variables, only has its counts added again, and once with every rest run again.
What each load prints, its answer, its inference count and the count behind fresh names must be
the same both times.

Under list, tuple and nested patterns, and under guards, the goals of the chains of `let`, `+` and
`if` hold unbound variables, which their proofs bind in more ways than one: to the same type, to a
list of a new variable, or, for a guard that is a hypothesis, to `verified` and then to `boolean`,
after which the rest must run again.

A second program does the same with datatypes of its own in use, which it defines, precludes and
includes again between its definitions: datatypes that bind only by unifying and whose side
conditions only compute, whose rules give the terms of the definitions more types, and datatypes
whose side conditions print, call a function of the program's or read a global, so that every rest
runs again in both loads.
"""
import re
import sys
import time

from support import parse_options, type_at_prompt

PROMPT = re.compile(r"\n\(\d+[-+]\) ")
RUN_TIME = re.compile(r"^run time: .* secs$", re.MULTILINE)
COUNTS = "(@p (inferences) (gensym fresh))"
LOAD = f'(trap-error (do (load "{{}}") (@p "loaded" {COUNTS})) (/. E (@p (error-to-string E) {COUNTS})))'

# Each type with its patterns and with terms that have it. Under a list or tuple pattern, a term can
# often be typed both from the hypotheses as they stand and from their parts.
TYPES = {
    "number": (["0", "N"], ["0", "1", "N", "(+ N 1)", "(* 2 N)"]),
    "(list number)": (["[X | Y]", "[0 | Y]", "[X Y]", "Y", "[]"],
                      ["X", "0", "1", "(+ X 1)", "(head Y)", "(length Y)",
                       "(head (map (/. X (+ X 1)) Y))"]),
    "(number * number)": (["(@p X Y)", "P"], ["X", "Y", "1", "(+ X Y)", "(fst P)"]),
    "(list (list number))": (["[X | Y]", "[[Z] | Y]"], ["Z", "(length X)", "(length Y)", "2"]),
    "(list (number * number))": (["[(@p X N) | Y]", "[(@p 0 N) | Y]", "[P | Y]", "Y"],
                                 ["X", "N", "(+ X N)", "(fst P)", "(length Y)", "1"]),
    "((list number) * number)": (["(@p [X | Y] N)", "(@p [] N)", "(@p Y N)"],
                                 ["X", "N", "(+ X N)", "(length Y)", "(head Y)", "2"]),
}
WRONG = ['"s"', "t", "none", "[]", "[1]"]
WEIGHTS = {"let": 2, "+": 2, "if": 6}
RESULTS = ["(list number)", "number", "(list (list number))"]


def variables(pattern):
    return set(re.findall(r"\b[A-Z]\w*", pattern))


def make_items(rng, terms, bound, count, wrong):
    usable = [term for term in terms if variables(term) <= bound] or ["0"]
    items = [rng.choice(usable) for _ in range(count)]
    if wrong:
        # A slip late in the list leaves the most combinations before it.
        items[rng.choice([count - 1, rng.randrange(count)])] = rng.choice(WRONG)
    return items


def make_action(rng, items, result, bound):
    listed = f"[{' '.join(items)}]"
    if result == "number":
        return f"(length {listed})"
    if result == "(list (list number))":
        return f"[{listed} [] [{items[0]}]]"
    if rng.random() < 0.3:
        # Each of these has two types, which the rest sees, so that it is run again for each.
        empties = " ".join(f"V{number} []" for number in range(rng.randint(1, 3)))
        return f"(let {empties} [{' '.join(items[-8:])}])"
    if rng.random() < 0.2 and bound:
        first = sorted(bound)[0]
        return f"(let W {first} {listed})"
    return listed


def make_chain(rng, terms, bound, wrong, guard):
    """Nested let, + and if forms of a number, with a slip at their end or in a link if wrong. What
    a let binds to a number may be used by the links within it. Under a list pattern each let and +
    doubles the search for a slip after it, and each if more than triples it, so that running every
    rest again takes minutes beyond a few links: the links are drawn until their weight is used."""
    usable = [term for term in terms if variables(term) <= bound] or ["0"]
    kinds = []
    weight = 8 if guard else 1
    while not kinds or rng.random() < 0.85:
        kind = rng.choice(["let", "+", "if"])
        weight *= WEIGHTS[kind]
        if weight > 256:
            break
        kinds.append(kind)
    slipped = rng.randrange(len(kinds)) if wrong and rng.random() < 0.3 else None
    openings = []
    for number, kind in enumerate(kinds):
        term = rng.choice(WRONG) if number == slipped else rng.choice(usable)
        if kind == "let":
            value = rng.choice([term, term, "[]", f"(> {term} 0)"])
            openings.append(f"(let V{number} {value}")
            if value == term and number != slipped:
                usable = usable + [f"V{number}"]
        elif kind == "+":
            openings.append(f"(+ {term}")
        else:
            test = rng.choice(["true", f"(> {term} 0)", f"(> {rng.choice(usable)} {term})"])
            openings.append(f"(if {test} {term}")
    body = rng.choice(WRONG) if wrong and slipped is None else rng.choice(usable)
    if guard and rng.random() < 0.5:
        # The guard is a hypothesis of type verified, so the let's value is typed as that first.
        body = f"(let B {guard} (if B {body} {rng.choice(usable)}))"
    return " ".join(openings) + f" {body}" + ")" * len(openings)


def make_definition(rng, name, types=TYPES):
    argument = rng.choice(list(types))
    patterns, terms = types[argument]
    pattern = rng.choice(patterns)
    bound = variables(pattern)
    if rng.random() < 0.4:
        usable = [term for term in terms if variables(term) <= bound] or ["0"]
        guard = f"(> {rng.choice(usable)} 0)" if rng.random() < 0.4 else None
        chain = make_chain(rng, terms, bound, rng.random() < 0.5, guard)
        rules = f"{pattern} -> {chain}" + (f" where {guard}" if guard else "")
        if rng.random() < 0.3:
            rules += " _ -> 0"
        return f"(define {name} {{{argument} --> number}} {rules})"
    result = rng.choice(RESULTS) if rng.random() < 0.3 else "(list number)"
    items = make_items(rng, terms, bound, rng.randint(2, 14), rng.random() < 0.4)
    rules = f"{pattern} -> {make_action(rng, items, result, bound)}"
    if rng.random() < 0.2:
        rules += f" _ -> {make_action(rng, make_items(rng, ['0', '1'], set(), 2, False), result, set())}"
    return f"(define {name} {{{argument} --> {result}}} {rules})"


# Each datatype with what it gives a type to. Those after the first six have side conditions that
# do more than compute: tag? is the program's own. A number may be small, [1 2] a point, and a
# positive number under a guard.
DATATYPES = [
    ("suit", "(datatype suit if (element? S [clubs diamonds hearts spades]) ______ S : suit;)"),
    ("colour", "(datatype colour ______ red : colour; ______ blue : colour;)"),
    ("point", "(datatype point X : number; Y : number; ==== [X Y] : point;)"),
    ("small", "(datatype small if (number? X) if (< X 10) ______ X : small;)"),
    ("double", "(datatype double if (number? X) let Y (* 2 X) if (> Y 4) ______ X : double;)"),
    ("positive", "(datatype positive ______ (> X 0) : verified >> X : positive;)"),
    ("noisy", '(datatype noisy if (do (output ".") (element? S [clubs red])) ______ S : noisy;)'),
    ("tagged", "(datatype tagged if (tag? S) ______ S : tagged;)"),
    ("listed", "(datatype listed if (element? S (value *listed*)) ______ S : listed;)"),
]
# Terms that these datatypes give a type of their own besides, or a slip.
DATATYPE_TERMS = ["clubs", "red", "blue", "[1 2]", "3", "7"]


PURE = 6
SETTINGS = ["(set *listed* [blue 3])", "(define tag? X -> (element? X [red 1]))"]


def make_datatype_step(rng, defined, used):
    """A datatype defined or defined again, or one defined before precluded or included again. One
    that does more than compute is mostly precluded soon, so that most definitions are checked while
    only datatypes that compute are in use."""
    impure = sorted(used - {name for name, _ in DATATYPES[:PURE]})
    if impure and rng.random() < 0.7:
        name = rng.choice(impure)
    else:
        name = rng.choice(DATATYPES[:PURE] if rng.random() < 0.7 else DATATYPES)[0]
    if name not in defined or rng.random() < 0.2:
        defined.add(name)
        used.add(name)
        return dict(DATATYPES)[name]
    if name in used:
        used.remove(name)
        return f"(preclude [{name}])"
    used.add(name)
    return f"(include [{name}])"


def make_datatype_program(rng, count):
    defined = set()
    used = set()
    steps = []
    for number in range(count):
        if rng.random() < 0.25:
            steps.append(make_datatype_step(rng, defined, used))
        else:
            terms = {kind: (patterns, terms + DATATYPE_TERMS)
                     for kind, (patterns, terms) in TYPES.items()}
            steps.append(make_definition(rng, f"step-{number}", terms))
    return steps


def make_form(rng):
    items = make_items(rng, ["1", "0", "[]", "(length [])"], set(), rng.randint(1, 8),
                       rng.random() < 0.3)
    written = rng.choice(["(list number)", "(list (list number))", "(list (list A))"])
    return f"(type [{' '.join(items)}] {written})"


def compare(cases, recalled, again):
    failures = 0
    for case, recalled_answer, plain_answer in zip(cases, recalled, again):
        if recalled_answer != plain_answer:
            failures += 1
            print("FAIL", case, f"recalled: {recalled_answer}", f"run again: {plain_answer}",
                  sep="\n")
    return failures


def answers(options, settings, cases):
    files = {f"case-{number}.vesk": case for number, case in enumerate(cases)}
    lines = settings + ["(tc +)"] + [LOAD.format(name) for name in files]
    started = time.monotonic()
    ran = type_at_prompt(options, lines, files)
    seconds = time.monotonic() - started
    replies = [RUN_TIME.sub("", reply).strip() for reply in PROMPT.split(ran.stdout)[1:]]
    if ran.returncode or len(replies) <= len(lines):
        sys.exit(f"the program ended with status {ran.returncode} after {len(replies)} answers")
    return replies[len(lines) - len(cases):len(lines)], seconds


def main():
    options = parse_options(__doc__, count=600)
    import random
    rng = random.Random(options.seed)
    cases = [make_definition(rng, f"case-{number}") if rng.random() < 0.8 else make_form(rng)
             for number in range(options.count)]
    recalled, quick = answers(options, [], cases)
    again, plain = answers(options, ["(set vesk.*recall-failures* false)"], cases)
    failures = compare(cases, recalled, again)
    refused = sum("type error" in answer for answer in recalled)
    print(f"{len(cases)} checked, {refused} refused, {failures} failed; "
          f"{quick:.1f} s recalling failures, {plain:.1f} s running every rest again")
    steps = make_datatype_program(rng, options.count // 2)
    recalled, quick = answers(options, SETTINGS, steps)
    again, plain = answers(options, [*SETTINGS, "(set vesk.*recall-failures* false)"], steps)
    more = compare(steps, recalled, again)
    refused = sum("type error" in answer for answer in recalled)
    print(f"{len(steps)} checked with datatypes, {refused} refused, {more} failed; "
          f"{quick:.1f} s recalling failures, {plain:.1f} s running every rest again")
    return 1 if failures or more else 0


if __name__ == "__main__":
    sys.exit(main())
