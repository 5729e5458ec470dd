#!/usr/bin/env python3
"""Checks that the binders of an action are renamed, and its free variables found, alike however
that is run.

Makes random terms of code: binders of variables and of other things, binders among the tails of a
list, lists that end in an atom, and names that the fresh names of the renaming will take. Each
term is renamed with vesk.alpha-convert from one count of generated names, and searched with
vesk.find-free-vars, twice: while every kernel function is in place, and after one has been
rebound, when both run their steps as they are written. The answers must agree.
"""
import random
import sys

from support import compare_in_place_and_by_steps, expand, parse_options

GRAMMAR = {
    "term": ["{leaf}", "{leaf}", "[lambda {binder} {term}]", "[let {binder} {term} {term}]",
             "[lambda {binder} {term}]", "[let {binder} {term} {term}]", "[{leaf} {term} {term}]",
             "[protect {term}]", "[f protect {term}]", "[f let {binder} {term} {term}]",
             "[g lambda {binder} {term}]", "[lambda {term}]", "[let {binder} {term} {term} {term}]"],
    "leaf": ["{name}", "{name}", "{name}", "{atom}"],
    "binder": ["{name}", "{name}", "{name}", "{name}", "{atom}", "[{name} {name}]"],
    # With the count at 100, the first binders are named Z101 or W101 and so on.
    "name": ["X", "Y", "Z", "X", "Y", "Z101", "W102", "Z103", "a"],
    "atom": ["a", "f", "1", "[]", '"s"', "true", "lambda", "let"],
}
BOUND = ["[]", "[X]", "[Y a X]", "[Z101 1]", "[X | Y]"]


def make_question(rng):
    term = expand(rng, GRAMMAR, "term", 5)
    # A list that ends in an atom stops the renaming wherever it is.
    if rng.random() < 0.1:
        term = f"[{term} {term} | {expand(rng, GRAMMAR, 'leaf', 1)}]"
    bound = rng.choice(BOUND)
    return (f"(do (set vesk.*gensym* 100) "
            f"[(trap-error (vesk.alpha-convert {term}) (/. E (error-to-string E))) "
            f"(value vesk.*gensym*) "
            f"(trap-error (vesk.find-free-vars {bound} {term}) (/. E (error-to-string E)))])")


def main():
    options = parse_options(__doc__, count=1000)
    rng = random.Random(options.seed)
    return compare_in_place_and_by_steps(options, [make_question(rng) for _ in range(options.count)])


if __name__ == "__main__":
    sys.exit(main())
