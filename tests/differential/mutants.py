#!/usr/bin/env python3
"""Checks that what the type checker accepts does not go wrong when it runs.

Makes random well-typed definitions, which the checker must accept, and mutants
of each, which it may refuse. Every accepted one is applied to arguments of its
declared types. It must give a value of its declared type, or raise one of the
errors that no type rules out.
"""
import random
import re
import sys
from collections import namedtuple

from support import expand, parse_options, type_at_prompt

MUTANTS_OF_EACH = 10
ROOMY_LIMIT = 1000000000
CALLS_OF_EACH = 6
FAIR_ERRORS = re.compile(r"Division by zero|(head|tail) expects a non-empty list|hdv needs a non-"
                         r"|cannot take the tail of the empty|error: cases exhausted|on purpose")

PRELUDE = """
(datatype trees
  N : number;
  ===========
  [leaf N] : tree;

  L : tree; R : tree;
  ===================
  [fork L R] : tree;)
(datatype labels
  N : number;
  ___________
  N : label;

  S : string;
  ___________
  S : label;

  ______________________________________
  (number? X) : verified >> X : number;)
(define tree?
  [leaf N] -> (number? N)
  [fork L R] -> (and (tree? L) (tree? R))
  _ -> false)
(define every?
  _ [] -> true
  Test [X | Rest] -> (and (Test X) (every? Test Rest))
  Test (@v X Rest) -> (and (Test X) (or (= Rest <>) (every? Test Rest)))
  _ Other -> (= Other <>))
(define judge
  Call Test -> (trap-error (let R (thaw Call) (if (Test R) "sound" (make-string "gave ~S" R)))
                           (/. E (error-to-string E))))
(tc +)
(synonyms entry (number * string))
(define twice {(A --> A) --> A --> A} F X -> (F (F X)))
(define weight {tree --> number} [leaf N] -> N [fork L R] -> (+ (weight L) (weight R)))
(define amount {label --> number} X -> X where (number? X) _ -> 0)
"""

# A type, a test that R has it, its patterns, and its expressions from the simplest on.
Kind = namedtuple("Kind", "written test patterns expressions")

# The first pattern is the variable that holds this kind of value wherever it occurs. The type
# variable A is always instantiated to the symbol opaque, so only an argument can supply its value.
KINDS = {
    "number": Kind("number", "(number? R)", ["N", "0"], [
        "1", "0", "-2.5", "(+ {number} {number})", "(/ {number} {number})", "(length {strings})",
        "(head {numbers})", "(sum {numbers})", "(fst {entry})", "(limit {row})",
        "({step} {number})", "(twice {step} {number})", "(weight {tree})", "(amount {label})",
        "(let N {number} (* N {number}))"]),
    "string": Kind("string", "(string? R)", ["S", '""', '(@s "a" S)'], [
        '"a"', '""', '"ab"', "(cn {string} {string})", '(@s {string} "b" {string})',
        "(snd {entry})", "(hdv {row})", "(thaw {later})", '(make-string "~A" {numbers})',
        "((/. S (cn S S)) {string})"]),
    "boolean": Kind("boolean", "(boolean? R)", ["B", "true"], [
        "false", "true", "(< {number} {number})", "(= {entry} {entry})", "(== {tree} {string})",
        "(and {boolean} {boolean})", "(or {boolean} {boolean})", "(not {boolean})",
        "(empty? {numbers})", "(element? {string} {strings})", "(number? {label})"]),
    "numbers": Kind("(list number)", "(every? (fn number?) R)", ["Ns", "[]", "[N | Ns]", "[_ N]"], [
        "[1 2]", "[]", "[{number} | {numbers}]", "(tail {numbers})", "(map {step} {numbers})",
        "(append {numbers} {numbers})", "(twice (fn reverse) {numbers})"]),
    "strings": Kind("(list string)", "(every? (fn string?) R)", ["Ss", "[S]", "[S S | Ss]"], [
        '["a"]', "[]", "[{string} {string}]", "(explode {string})",
        '(map (/. N (make-string "~A" (+ N 1))) {numbers})']),
    "entry": Kind("entry", "(and (tuple? R) (number? (fst R)) (string? (snd R)))",
                  ["E", "(@p N S)", "(@p 0 _)"], ['(@p 1 "a")', "(@p {number} {string})"]),
    "row": Kind("(vector string)", "(and (vector? R) (every? (fn string?) R))",
                ["V", "<>", "(@v S V)"],
                ['(@v "a" <>)', "<>", "(@v {string} {row})", "(tlv {row})"]),
    "step": Kind("(number --> number)", "(number? (R 1))", ["F"], [
        "(+ 1)", "(/. N (- N {number}))", "(twice {step})", "(* {number})"]),
    "later": Kind("(lazy string)", "(string? (thaw R))", ["Z"],
                  ['(freeze "a")', "(freeze {string})"]),
    "tree": Kind("tree", "(tree? R)", ["T", "[leaf N]", "[fork T [leaf N]]"],
                 ["[leaf 1]", "[leaf {number}]", "[fork {tree} {tree}]"]),
    "label": Kind("label", "(or (number? R) (string? R))", ["K"], ['"a"', "2"]),
    "opaques": Kind("(list A)", "(every? (= opaque) R)", ["Xs", "[X | Xs]", "[X X]"],
                    ["[]", "(reverse {opaques})", "(append {opaques} {opaques})"]),
}
FOR_ANY_KIND = [
    "(if {boolean} {it} {it})", "(cases {boolean} {it} {boolean} {it})", "(do {number} {it})",
    "(let S {string} {it})", "((/. N {it}) {number})", "(thaw (freeze {it}))",
    "(fst (@p {it} {tree}))", "(head [{it}])", "(twice (/. Y Y) {it})",
    "(trap-error (if {boolean} (head []) {it}) (/. Error {it}))",
]
ARGUMENTS = {**{name: kind.expressions for name, kind in KINDS.items()},
             "opaques": ["[]", "[opaque]", "[opaque opaque]"]}
WORD = re.compile(r'"[^"]*"|[()\[\]]|[^\s()\[\]|]+')


def make_rule(rng, parameters, result):
    patterns = " ".join(rng.choice(KINDS[name].patterns) for name in parameters)
    bound = set(WORD.findall(patterns))
    grammar = {}
    for name, kind in KINDS.items():
        variables = [kind.patterns[0]] if kind.patterns[0] in bound else []
        general = [form.replace("{it}", f"{{{name}}}") for form in rng.sample(FOR_ANY_KIND, 2)]
        grammar[name] = variables * 3 + kind.expressions + general
    guard = f" where {expand(rng, grammar, 'boolean', 2)}" if rng.random() < 0.3 else ""
    return f"{patterns} {rng.choice(['->', '->', '<-'])} {expand(rng, grammar, result, 3)}{guard}"


def find_terms(text):
    """Where each word and each bracketed term starts and ends."""
    spans, openings = [], []
    for word in WORD.finditer(text):
        if word[0] in "([":
            openings.append(word.start())
        else:
            spans.append((openings.pop() if word[0] in ")]" else word.start(), word.end()))
    return spans


def mutate(rng, kinds, rules):
    """Changes a type in the signature, or replaces a term by one from here or from elsewhere."""
    if rng.random() < 0.2:
        place = rng.randrange(len(kinds))
        return kinds[:place] + [rng.choice(list(KINDS))] + kinds[place + 1:], rules
    donor = rng.choice([rules, make_rule(rng, kinds[:-1], rng.choice(list(KINDS)))])
    start, end = rng.choice(find_terms(rules))
    return kinds, rules[:start] + donor[slice(*rng.choice(find_terms(donor)))] + rules[end:]


def make_case(rng, name, kinds, rules):
    """A definition, and the form that prints on one line how calls of it end."""
    signature = " --> ".join(KINDS[kind].written for kind in kinds)
    otherwise = "_ " * (len(kinds) - 1) + '-> (simple-error "on purpose")'
    calls = [" ".join(expand(rng, ARGUMENTS, kind, 1) for kind in kinds[:-1])
             for _ in range(CALLS_OF_EACH)]
    test = KINDS[kinds[-1]].test
    verdicts = [f"(judge (freeze ({name} {call})) (/. R {test}))" for call in calls]
    return (f"(define {name}\n  {{{signature}}}\n  {rules}\n  {otherwise})",
            f'(map (/. Verdict (output "~%{name} ends: ~A~%" Verdict)) [{" ".join(verdicts)}])')


def make_cases(rng, count):
    cases = {}
    for number in range(count):
        kinds = rng.choices(list(KINDS), k=rng.randint(2, 4))
        rules = "\n  ".join(make_rule(rng, kinds[:-1], kinds[-1]) for _ in range(rng.randint(1, 2)))
        cases[f"case-{number}"] = make_case(rng, f"case-{number}", kinds, rules)
        for name in (f"mutant-{number}-{each}" for each in range(MUTANTS_OF_EACH)):
            cases[name] = make_case(rng, name, *mutate(rng, kinds, rules))
    return cases


def main():
    options = parse_options(__doc__, count=50)
    cases = make_cases(random.Random(options.seed), options.count)
    checked = type_at_prompt(options, [PRELUDE] + [source for source, _ in cases.values()], {})
    accepted = [name for name in re.findall(r"\(fn (\S+)\) : ", checked.stdout) if name in cases]
    ran = type_at_prompt(options, [PRELUDE] + [cases[name][0] for name in accepted] + ["(tc -)"]
                         + [cases[name][1] for name in accepted], {})

    # A definition that the checker could type only with more inferences than the default limit
    # allows was refused by that limit, and is typed again with room to spare.
    refused = [name for name in cases if name.startswith("case") and name not in accepted]
    over_limit = set()
    if refused:
        rechecked = type_at_prompt(options, [PRELUDE, f"(maxinferences {ROOMY_LIMIT})"]
                                   + [cases[name][0] for name in refused], {})
        over_limit = set(re.findall(r"\(fn (\S+)\) : ", rechecked.stdout)) & set(refused)

    faults = {name: "refused" for name in refused if name not in over_limit}
    faults.update((name, "never ran") for name in accepted)
    endings = re.findall(r"^(\S+) ends: (.*)$", ran.stdout, re.MULTILINE)
    faults.update((name, None) for name, _ in endings)
    faults.update((name, ending) for name, ending in endings
                  if ending != "sound" and not FAIR_ERRORS.match(ending))

    failures = {name: fault for name, fault in faults.items() if fault}
    for name, fault in failures.items():
        print("FAIL", fault, *cases[name], sep="\n")
    print(f"{len(cases)} checked, {len(accepted)} accepted, {len(failures)} failed"
          + (f"; {len(over_limit)} typed only above the limit of inferences" if over_limit else ""))
    return 1 if failures or checked.returncode or ran.returncode else 0


if __name__ == "__main__":
    sys.exit(main())
