#!/usr/bin/env python3
"""Checks that a definition means the same however it is compiled.

Makes random definitions with patterns, guards and backtracking, and runs each in
four ways: with factorisation off and on, loaded from source and from the output
of bootstrap. The values and the order of side effects must agree in all four.
"""
import random
import re
import sys
from concurrent.futures import ThreadPoolExecutor

from support import expand, parse_options, type_at_prompt

WAYS = {
    "source": '(factorise -) (load "cases.vesk")',
    "source, factorised": '(factorise +) (load "cases.vesk")',
    "bootstrap": '(factorise -) (load (bootstrap "cases.vesk"))',
    "bootstrap, factorised": '(factorise +) (load (bootstrap "cases.vesk"))',
}

# An action shows that it ran by calling note; observe gives a call's value with its notes.
PRELUDE = """
(define note X -> (do (set *notes* [X | (value *notes*)]) X))
(define observe Call
  -> (do (set *notes* [start])
         [(trap-error (thaw Call) (/. E (error-to-string E))) | (value *notes*)]))
"""

# In these grammars the variables X, Y and Z hold anything, S holds a string and U a vector, so a
# pattern is easily turned into an argument.
ATOMS = ["a", "hd", "tl", "0", "1", "-2.5", "0.00001", "true", "[]", '""', '"a"', '"c#34;"']
PATTERNS = {
    "pattern": ["{leaf}", "{leaf}", "[{pattern} | {pattern}]", "[{pattern} | {leaf}]",
                "[{pattern} {pattern}]", "(@p {pattern} {pattern})", "{string}", "{vector}"],
    "leaf": ["X", "Y", "Z", "_", "_", "{atom}", "{atom}"],
    "string": ["S", '""', '(@s "a" {string})', '(@s "ab" {string})'],
    "vector": ["U", "<>", "(@v {pattern} {vector})", "(@v {leaf} {vector})"],
    "atom": ATOMS,
}
CODE = {
    "action": ["{term}", "{term}", "(note {term})", "(if {guard} {action} {action})",
               "(cond ({guard} {action}) (true {action}))", "(cond ({guard} {action}))",
               "[(hd (value *notes*)) (note {term}) (hd (value *notes*))]"],
    "attempt": ["(fail)", "{action}", "(do (note {term}) (fail))", "(if {guard} (fail) {action})",
                "(fail-if (/. X (cons? X)) {action})"],
    "guard": ["(cons? {name})", "(tuple? {name})", "(= {term} {term})", "(not {guard})", "true",
              "(and {guard} {guard})", "(and true {guard})", "(or {guard} {guard})",
              "(and (cons? (value *notes*)) true)", "(let X {term} (and (cons? X) {guard}))",
              "(let Y {name} (and (cons? Y) (= (tl Y) [(hd Y) (hd Y) | (tl Y)])))"],
    "term": ["{name}", "{name}", "{atom}", "{rebuilt}", "[{term} {term} {term}]",
             "[{term} | {term}]", "[{name} hd | {rebuilt}]", "[{name} tl | {rebuilt}]",
             "(@p {term} {term})", "(let X {term} [X {term}])", "((/. Y [Y {term}]) {term})",
             "(thaw (freeze {term}))"],
    "atom": ATOMS,
}
VALUES = {
    "any": ["{atom}", "{atom}", "[{any} | {any}]", "[{any}]", "(@p {any} {any})", "{S}", "{U}"],
    "S": ['""', '"a"', '"ab"', '"aab"'],
    "U": ["<>", "(@v {any} {U})"],
    "atom": ATOMS,
}
VARIABLE = re.compile(r"\b[XYZSU_]\b")


def make_rule(rng, patterns):
    names = [name for name in VARIABLE.findall(" ".join(patterns)) if name != "_"]
    grammar = {**CODE, "name": names or ["a"],
               "rebuilt": [VARIABLE.sub(lambda m: m[0].replace("_", "a"), p) for p in patterns]}
    arrow, kind = rng.choice([("->", "action"), ("->", "action"), ("<-", "attempt")])
    guard = f" where {expand(rng, grammar, 'guard', 2)}" if rng.random() < 0.5 else ""
    return f"{' '.join(patterns)} {arrow} {expand(rng, grammar, kind, 3)}{guard}"


def make_arguments(rng, patterns):
    """Arguments that match the patterns."""
    values = {name: expand(rng, VALUES, name if name in VALUES else "any", 2) for name in "XYZSU_"}
    return VARIABLE.sub(lambda name: values[name[0]], " ".join(patterns))


def make_case(rng, name):
    """A definition, and the form that prints what it does on one line."""
    arity = rng.randint(1, 3)
    heads = [[expand(rng, PATTERNS, "pattern", 3) for _ in range(arity)]]
    for _ in range(rng.choice([0, 1, 2, 3, 5, 8, 24])):
        # Neighbouring rules share some patterns, which gives factorisation its work.
        heads.append([old if rng.random() < 0.5 else expand(rng, PATTERNS, "pattern", 3)
                      for old in heads[-1]])
    rules = [make_rule(rng, patterns) for patterns in heads] + ["_ " * arity + "-> unmatched"]
    calls = [f"(observe (freeze ({name} {make_arguments(rng, patterns)})))"
             for patterns in heads * 2 + [["X", "Y", "Z"][:arity]]]
    return (f"(define {name}\n  " + "\n  ".join(rules) + ")",
            f'(do (output "~%{name} gives ~S~%" [{" ".join(calls)}]) done)')


def run(options, loading, cases):
    """What each definition gives, by name; nothing when the file did not load."""
    typed = [PRELUDE, loading, "(set *maximum-print-sequence-size* 1000)"]
    typed += [probe for _, probe in cases.values()]
    sources = "\n".join(source for source, _ in cases.values())
    done = type_at_prompt(options, typed, {"cases.vesk": sources})
    output = done.stdout
    results = dict(re.findall(r"^(\S+) gives (.*)$", output, re.MULTILINE))
    if done.returncode or not re.search(r"^loaded$", output, re.MULTILINE):
        print(f"{loading} went wrong (status {done.returncode}):\n{output[:2000]}")
        return {}
    return results


def main():
    options = parse_options(__doc__, count=200)
    rng = random.Random(options.seed)
    cases = {f"case-{n}": make_case(rng, f"case-{n}") for n in range(options.count)}
    with ThreadPoolExecutor() as pool:
        runs = list(pool.map(lambda loading: run(options, loading, cases), WAYS.values()))

    failed = 0
    for name, (source, probe) in cases.items():
        answers = [results.get(name) for results in runs]
        if None in answers or len(set(answers)) > 1:
            failed += 1
            if all(runs):
                print(f"FAIL\n{source}\n{probe}")
                for way, answer in zip(WAYS, answers):
                    print(f"  {way}: {answer}")
    print(f"{len(cases) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
