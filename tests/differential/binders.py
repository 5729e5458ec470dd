#!/usr/bin/env python3
"""Checks that the binders of an action are renamed, its free variables found and its terms
replaced alike however that is run.

Makes random terms of code: binders of variables and of other things, binders among the tails of a
list, lists that end in an atom, tuples, and names that the fresh names of the renaming will take.
Each term is renamed with vesk.alpha-convert from one count of generated names, searched with
vesk.find-free-vars, has a term replaced with vesk.beta, its protect forms undone with
vesk.unprotect, and its pattern variables replaced by their places with vesk.triple-stack, twice:
while every kernel function is in place, and after one has been rebound, when all run their steps
as they are written. The answers must agree.
"""
import random
import sys

from support import compare_in_place_and_by_steps, expand, parse_options

GRAMMAR = {
    "term": ["{leaf}", "{leaf}", "[lambda {binder} {term}]", "[let {binder} {term} {term}]",
             "[lambda {binder} {term}]", "[let {binder} {term} {term}]", "[{leaf} {term} {term}]",
             "[protect {term}]", "[f protect {term}]", "[f let {binder} {term} {term}]",
             "[g lambda {binder} {term}]", "[lambda {term}]", "[let {binder} {term} {term} {term}]",
             "(@p {term} {term})"],
    "leaf": ["{name}", "{name}", "{name}", "{atom}"],
    "binder": ["{name}", "{name}", "{name}", "{name}", "{atom}", "[{name} {name}]"],
    # With the count at 100, the first binders are named Z101 or W101 and so on.
    "name": ["X", "Y", "Z", "X", "Y", "Z101", "W102", "Z103", "a"],
    "atom": ["a", "f", "1", "[]", '"s"', "true", "lambda", "let"],
}
BOUND = ["[]", "[X]", "[Y a X]", "[Z101 1]", "[X | Y]"]
# Patterns and the places that they are matched against, mostly of one length.
MATCHES = [("[X Y]", "[V1 V2]"), ("[Y X]", "[X V2]"), ("[X a Z]", "[V1 V2 V3]"),
           ("[Z101 1 []]", "[X Z101 V3]"), ("[X [cons Y Z]]", "[V1 V2]"), ("[X Y]", "[V1 [hd V2]]"),
           ("[X Y X]", "[Y V2 V3]"), ("[X | Y]", "[V1]"), ("[X]", "[V1 V2]"), ("[]", "[]")]
REPLACED = ["X", "X", "Y", "Z101", "a", "[]", "1", "lambda", "[f X]", "[protect Y]", "[lambda X Y]"]


def make_question(rng):
    term = expand(rng, GRAMMAR, "term", 5)
    # A list that ends in an atom stops the renaming wherever it is.
    if rng.random() < 0.1:
        term = f"[{term} {term} | {expand(rng, GRAMMAR, 'leaf', 1)}]"
    calls = [f"(vesk.alpha-convert {term})", "(value vesk.*gensym*)",
             f"(vesk.find-free-vars {rng.choice(BOUND)} {term})",
             f"(vesk.beta {rng.choice(REPLACED)} [new X] {term})", f"(vesk.unprotect {term})",
             "(vesk.triple-stack [] {} {} {})".format(*rng.choice(MATCHES), term)]
    answers = " ".join(f"(trap-error {call} (/. E (error-to-string E)))" for call in calls)
    return f"(do (set vesk.*gensym* 100) [{answers}])"


def main():
    options = parse_options(__doc__, count=1000)
    rng = random.Random(options.seed)
    return compare_in_place_and_by_steps(options, [make_question(rng) for _ in range(options.count)])


if __name__ == "__main__":
    sys.exit(main())
