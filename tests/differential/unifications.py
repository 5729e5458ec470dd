#!/usr/bin/env python3
"""Checks that unification binds the same variables the same way however it is run.

Makes random goals that unify terms with shared variables, some of them bound to each other or to
lists first, and has each query answered twice: while every kernel function is in place, and after
one has been rebound, when unification runs its steps as they are written. The answers, which name
the variables that stay unbound by their tickets, must agree.
"""
import random
import re
import sys
from concurrent.futures import ThreadPoolExecutor

from support import expand, parse_options, type_at_prompt

GRAMMAR = {
    "term": ["{leaf}", "{leaf}", "[{term} | {term}]", "[{term} {term}]", "[{leaf} | {name}]",
             "(@p {term} {term})"],
    "leaf": ["{name}", "{name}", "{name}", "{atom}"],
    "name": ["X", "Y", "Z", "W", "V", "_"],
    "atom": ["a", "a", "1", "1.0", "[]", '"s"'],
}
NAMES = ["X", "Y", "Z", "W", "V"]
PROMPT = re.compile(r"\n\(\d+[-+]\) ")
# Once this is rebound, no kernel function takes anything on trust.
REBINDING = "(define vesk.incinfs -> (set vesk.*infs* (+ (value vesk.*infs*) 1)))"


def make_query(rng):
    goals = [f"({rng.choice(['is', 'is!'])} {expand(rng, GRAMMAR, 'term', 2)} "
             f"{expand(rng, GRAMMAR, 'term', 3)})" for _ in range(rng.randint(1, 3))]
    return f"(prolog? {' '.join(goals)} (return [{' '.join(NAMES)}]))"


def answer(options, queries, prelude):
    output = type_at_prompt(options, [*prelude, "(occurs-check -)", *queries], {}).stdout
    return PROMPT.split(output)[len(prelude) + 2:len(prelude) + 2 + len(queries)]


def main():
    options = parse_options(__doc__, count=1000)
    rng = random.Random(options.seed)
    queries = [make_query(rng) for _ in range(options.count)]
    with ThreadPoolExecutor() as pool:
        trusted, stepped = pool.map(lambda prelude: answer(options, queries, prelude),
                                    [[], [REBINDING]])
    failed = 0
    for query, first, second in zip(queries, trusted, stepped):
        if first.strip() != second.strip():
            failed += 1
            print(f"FAIL {query}\n  in place: {first.strip()}\n  by steps: {second.strip()}")
    if len(trusted) != len(queries) or len(stepped) != len(queries):
        failed += 1
        print("FAIL: not every query was answered")
    print(f"{len(queries) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
