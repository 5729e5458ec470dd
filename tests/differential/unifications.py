#!/usr/bin/env python3
"""Checks that unification binds the same variables the same way however it is run.

Makes random goals that unify terms with shared variables, some of them bound to each other or to
lists first, and has each query answered twice: while every kernel function is in place, and after
one has been rebound, when unification runs its steps as they are written. The answers, which name
the variables that stay unbound by their tickets, must agree.
"""
import random
import sys

from support import compare_in_place_and_by_steps, expand, parse_options

GRAMMAR = {
    "term": ["{leaf}", "{leaf}", "[{term} | {term}]", "[{term} {term}]", "[{leaf} | {name}]",
             "(@p {term} {term})"],
    "leaf": ["{name}", "{name}", "{name}", "{atom}"],
    "name": ["X", "Y", "Z", "W", "V", "_"],
    "atom": ["a", "a", "1", "1.0", "[]", '"s"'],
}
NAMES = ["X", "Y", "Z", "W", "V"]


def make_query(rng):
    goals = [f"({rng.choice(['is', 'is!'])} {expand(rng, GRAMMAR, 'term', 2)} "
             f"{expand(rng, GRAMMAR, 'term', 3)})" for _ in range(rng.randint(1, 3))]
    return f"(prolog? {' '.join(goals)} (return [{' '.join(NAMES)}]))"


def main():
    options = parse_options(__doc__, count=1000)
    rng = random.Random(options.seed)
    queries = [make_query(rng) for _ in range(options.count)]
    return compare_in_place_and_by_steps(options, queries, ["(occurs-check -)"])


if __name__ == "__main__":
    sys.exit(main())
