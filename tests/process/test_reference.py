"""docs/reference.md lists the system's names, with the arities and types that the system gives."""
import re
import string
import unittest

from support import ROOT, SkipNotingRunner, run

# A row begins with `(name Argument ...)` or `name`. Next comes a `type`, or a word such as "goal".
ROW = re.compile(r"^\| (`.*?`) \| (.*?) \|", re.MULTILINE)

# A Prolog goal also takes the bindings, the lock, the key and the rest of the proof.
HIDDEN_ARGUMENTS = 4

SURVEY = """(map (/. Name (output "~A ~A ~R~%" Name (arity Name)
                                  (vesk.pretty-type (vesk.typecheck [fn Name] (protect A)))))
                 (external vesk))
"""


def read_term(text):
    """Parentheses become lists."""
    open_lists = [[]]
    for token in re.findall(r"[()]|[^\s()]+", text):
        if token == "(":
            open_lists.append([])
        else:
            item = open_lists.pop() if token == ")" else token
            open_lists[-1].append(item)
    return open_lists[0][0]


def spell(term, variables):
    """A type as it is written in a signature: arrows in a row, and variables from A on."""
    if isinstance(term, str):
        if re.fullmatch(r"Var\d+", term):
            return variables.setdefault(term, string.ascii_uppercase[len(variables)])
        return term
    while isinstance(term[-1], list) and term[1] == term[-1][1] == "-->":
        term = term[:-1] + term[-1]
    return "(" + " ".join(spell(part, variables) for part in term) + ")"


def spell_signature(arity, printed):
    term = read_term(printed)
    if arity == 0:
        return f"`--> {spell(term, {})}`"
    return f"`{spell(term, {})[1:-1]}`"


def survey_system():
    """The arity and the signature of each external symbol: -1 and None where it has none."""
    entries = {}
    for line in run(f"(do {SURVEY} done)\n").answers[0].splitlines()[:-1]:
        name, arity, printed = line.split(" ", 2)
        signature = None if printed == "false" else spell_signature(int(arity), printed)
        entries[name] = int(arity), signature
    return entries


def read_reference():
    """Gives each name with its arguments, or None when it stands alone, and its second column."""
    for usages, kind in ROW.findall((ROOT / "docs/reference.md").read_text("utf-8")):
        for usage in map(read_term, re.findall(r"`(.*?)`", usages)):
            yield (usage, None, kind) if isinstance(usage, str) else (usage[0], usage[1:], kind)


class Reference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.system = survey_system()
        cls.rows = list(read_reference())

    def test_it_lists_each_external_symbol_once(self):
        self.assertCountEqual([name for name, _, _ in self.rows], self.system)

    def test_functions_have_the_arities_and_types_shown(self):
        for name, arguments, kind in self.rows:
            with self.subTest(name):
                arity, signature = self.system[name]
                self.assertEqual(kind if kind.startswith("`") else None, signature)
                if arguments is None or kind == "form":
                    self.assertEqual(arity, -1)
                else:
                    hidden = HIDDEN_ARGUMENTS if kind == "goal" else 0
                    self.assertEqual(len(arguments) + hidden, arity)


if __name__ == "__main__":
    unittest.main(testRunner=SkipNotingRunner)
