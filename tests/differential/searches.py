#!/usr/bin/env python3
"""Checks that the quicker searches for long rule checks keep the checker's verdict.

Makes random typed definitions and forms, many of them with terms that can be typed in more ways
than one, and has each checked three times: with the quicker searches taking over early, with the
plain search alone under the same inference limit, and with the plain search alone under a far
higher limit. Wherever the plain search ends within the limit, the answer must be the same with
the quicker searches. Where it needs the higher limit, they must give its answer or meet the limit.
Where even that is not enough, or the build cannot run such long searches, their answer is only
counted.
"""
import random
import re
import sys

from support import parse_options, type_at_prompt

LIMIT = 30_000
RAISED = 20_000_000
TOO_LONG = "maximum inferences exceeded"
PROMPT = re.compile(r"\n\(\d+[-+]\) ")

PRELUDE = [
    "(datatype point X : number; Y : number; ==== [X Y] : point;)",
    "(datatype tags ___ t : tag;)",
    # A rule for a type that is known already, and one that finds the type.
    "(datatype boxes X : number; ___ [box X] : (- (boxed number)); X : A; ___ [box X] : (boxed A);)",
    "(datatype counts if (integer? X) ___ X : count;)",
    "(define tagged {tag --> (list number) --> (list number)} _ Xs -> Xs)",
    "(define unbox {(boxed number) --> number} [box X] -> X)",
]

# Each type with its patterns and with the terms that have it; the terms of the same list can
# often be proved in two ways under those patterns.
TYPES = {
    "number": (["0", "N", "1"], ["0", "1", "N", "(+ N 1)", "(unbox [box 2])", "(* 2 N)"]),
    "(list number)": (["[X | Y]", "[0 | Y]", "[X Y]", "Y", "[]"],
                      ["X", "0", "1", "(+ X 1)", "(unbox [box X])", "(head Y)"]),
    "point": (["[X Y]"], ["X", "Y", "1", "(+ X Y)", "0"]),
    "count": (["C"], ["C", "1", "2", "(+ C 1)"]),
}
WRONG = ['"s"', "t", "[box 1]", "none", "[]"]
RESULTS = ["(list number)", "(list count)", "(list tag)", "number"]


def variables(pattern):
    return set(re.findall(r"\b[A-Z]\w*", pattern))


def make_items(rng, terms, bound, count, wrong):
    usable = [term for term in terms if variables(term) <= bound]
    items = [rng.choice(usable) for _ in range(count)]
    if wrong:
        items[rng.randrange(count)] = rng.choice(WRONG)
    return items


def make_action(rng, items, result):
    if result == "number":
        return f"(length [{' '.join(items)}])"
    if rng.random() < 0.3:
        lets = " ".join(f"V{number} {item}" for number, item in enumerate(items))
        return f"(let {lets} [{' '.join(items[:2])}])"
    if rng.random() < 0.2:
        return f"(let Tag t (tagged Tag [{' '.join(items)}]))"
    return f"[{' '.join(items)}]"


def make_definition(rng, name):
    argument = rng.choice(list(TYPES))
    patterns, terms = TYPES[argument]
    pattern = rng.choice(patterns)
    result = rng.choice(RESULTS) if rng.random() < 0.3 else "(list number)"
    items = make_items(rng, terms, variables(pattern), rng.randint(2, 11), rng.random() < 0.5)
    return f"(define {name} {{{argument} --> {result}}} {pattern} -> {make_action(rng, items, result)})"


def make_form(rng):
    items = make_items(rng, ["1", "0", "t", "[box 1]", "(unbox [box 3])"], set(), rng.randint(1, 8),
                       rng.random() < 0.3)
    written = rng.choice(["(list number)", "(list tag)", "(list (boxed number))", "(list A)", "A"])
    return f"(type [{' '.join(items)}] {written})"


def answers(options, settings, cases):
    lines = PRELUDE + settings + ["(tc +)"] + cases
    ran = type_at_prompt(options, lines, {})
    replies = [reply.strip() for reply in PROMPT.split(ran.stdout)[1:]]
    if ran.returncode or len(replies) <= len(lines):
        sys.exit(f"the program ended with status {ran.returncode} after {len(replies)} answers")
    return replies[len(lines) - len(cases):len(lines)]


def main():
    options = parse_options(__doc__, count=2000)
    rng = random.Random(options.seed)
    cases = [make_definition(rng, f"case-{number}") if rng.random() < 0.75 else make_form(rng)
             for number in range(options.count)]
    quick = answers(options, [f"(maxinferences {LIMIT})", "(set vesk.*allowance* 300)"], cases)
    plain = answers(options, [f"(maxinferences {LIMIT})", "(set vesk.*allowance* false)"], cases)
    long = [case for case, answer in zip(cases, plain) if answer == TOO_LONG]
    raised = dict.fromkeys(long, TOO_LONG)
    if options.skip != "large":
        raised.update(zip(long, answers(options, [f"(maxinferences {RAISED})",
                                                  "(set vesk.*allowance* false)"], long)))

    failures, settled, unknown = [], 0, 0
    for case, quick_answer, plain_answer in zip(cases, quick, plain):
        if plain_answer != TOO_LONG:
            expected = [plain_answer]
        else:
            expected = [raised[case], TOO_LONG]
            settled += quick_answer != TOO_LONG
            if raised[case] == TOO_LONG:
                unknown += 1
                continue
        if quick_answer not in expected:
            failures.append(case)
            print("FAIL", case, f"quick: {quick_answer}", f"plain: {' or '.join(expected)}",
                  sep="\n")
    print(f"{len(cases)} checked, {len(long)} beyond the limit, {settled} of them settled sooner, "
          f"{unknown} of them not confirmed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
