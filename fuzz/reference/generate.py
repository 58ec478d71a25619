#!/usr/bin/env python3
"""Well-formed JMESPath expressions and documents to run them on.

Expressions are built from the language's grammar, nested a few levels:
names, indices, slices, projections, filters, pipes, lists, hashes,
literals, raw strings, the boolean operators, comparisons and calls of every
standard function, with arguments of the right and of wrong types. With
--variables, `let` and `$name` join them. Documents hold nulls, empty arrays
and objects and values of mixed types, and one of them is the document
`null`.

    generate.py SEED COUNT OUTDIR [--documents N] [--per-case K] [--variables]

writes OUTDIR/documents.jsonl (a document a line) and OUTDIR/cases.tsv (a
case a line: the numbers of K documents, comma-separated, a tab, and the
expression). The same seed gives the same files.
"""
import argparse
import json
import os
import random
import sys

NAMES = ["a", "b", "c", "e", "k", "l", "n", "s", "x", "foo"]
QUOTED = ['"a"', '"with space"', '"é"', '"1"']
RAW = ["'x'", "'hi'", "''", "'a b'", "'\\\\'", "'it\\'s'", "'1'", "'null'"]
LITERALS = ["`1`", "`0`", "`-2.5`", "`null`", "`true`", "`false`", '`"s"`', "`[]`",
            "`{}`", "`[1, 2]`", '`{"a": 1}`', '`"12345678901234567890"`', "`[null]`", '`""`']
COMPARATORS = ["==", "!=", "<", "<=", ">", ">="]

# name: (minimum, maximum or None for any number of) arguments, and the types
# each argument takes; "expr" is an expression reference.
FUNCTIONS = {
    "abs": ["number"], "avg": ["array-number"], "ceil": ["number"],
    "contains": ["array|string", "any"], "ends_with": ["string", "string"],
    "floor": ["number"], "join": ["string", "array-string"], "keys": ["object"],
    "length": ["string|array|object"], "map": ["expr", "array"],
    "max": ["array-number|array-string"], "max_by": ["array", "expr"],
    "merge": ["object", "..."], "min": ["array-number|array-string"],
    "min_by": ["array", "expr"], "not_null": ["any", "..."],
    "reverse": ["string|array"], "sort": ["array-number|array-string"],
    "sort_by": ["array", "expr"], "starts_with": ["string", "string"],
    "sum": ["array-number"], "to_array": ["any"], "to_number": ["any"],
    "to_string": ["any"], "type": ["any"], "values": ["object"],
}

TYPED = {
    "number": ["`1`", "`-3`", "`2.5`", "n", "length(s)", "`0`"],
    "string": ["'x'", "s", "'hi'", "to_string(n)", "type(@)", "''"],
    "array": ["l", "`[1, 2]`", "`[]`", "[a, b]", "keys(@)", "e"],
    "object": ["@", "`{}`", '`{"a": 1}`', "{a: a}", "foo"],
    "array-number": ["`[1, 2, 3]`", "l", "`[]`", "[n, `2`]", "l[*].n"],
    "array-string": ["`[\"a\", \"b\"]`", "keys(@)", "[s, 'x']", "`[]`"],
    "any": ["@", "a", "`null`", "`1`", "'x'", "l", "n", "s", "e"],
}


class Generator:
    def __init__(self, rng, variables):
        self.rng = rng
        self.variables = variables
        self.bound = []

    def pick(self, items):
        return self.rng.choice(items)

    def name(self):
        return self.pick(QUOTED) if self.rng.random() < 0.08 else self.pick(NAMES)

    def atom(self):
        r = self.rng.random()
        if r < 0.45:
            return self.name()
        if r < 0.6:
            return "@"
        if r < 0.75:
            return self.pick(LITERALS)
        if r < 0.85:
            return self.pick(RAW)
        if self.bound and r < 0.95:
            return "$" + self.pick(self.bound)
        return "*"

    def expression(self, depth):
        if depth <= 0 or self.rng.random() < 0.25:
            return self.atom()
        d = depth - 1
        form = self.pick([
            "sub", "sub", "index", "slice", "list_projection", "value_projection",
            "flatten", "filter", "pipe", "or", "and", "not", "compare", "list",
            "hash", "call", "call", "call", "paren", "dot_list", "dot_hash", "let",
        ])
        e = self.expression
        if form == "sub":
            return "%s.%s" % (self.operand(d), self.pick([self.name(), "*", self.call(d)]))
        if form == "index":
            return "%s[%d]" % (self.operand(d), self.rng.randint(-3, 3))
        if form == "slice":
            parts = [str(self.rng.randint(-3, 3)) if self.rng.random() < 0.6 else "" for _ in range(2)]
            step = ":" + str(self.pick([1, 2, -1, -2])) if self.rng.random() < 0.4 else ""
            return "%s[%s:%s%s]" % (self.pick(["", self.operand(d)]), parts[0], parts[1], step)
        if form == "list_projection":
            return "%s[*]%s" % (self.pick(["", self.operand(d)]), self.projected(d))
        if form == "value_projection":
            return "%s*%s" % (self.pick(["", self.operand(d) + "."]), self.projected(d))
        if form == "flatten":
            return "%s[]%s" % (self.pick(["", self.operand(d)]), self.projected(d))
        if form == "filter":
            return "%s[?%s]%s" % (self.pick(["", self.operand(d)]), e(d), self.projected(d))
        if form == "pipe":
            return "%s | %s" % (e(d), e(d))
        if form == "or":
            return "%s || %s" % (self.operand(d), self.operand(d))
        if form == "and":
            return "%s && %s" % (self.operand(d), self.operand(d))
        if form == "not":
            return "!" + self.operand(d)
        if form == "compare":
            return "%s %s %s" % (self.operand(d), self.pick(COMPARATORS), self.operand(d))
        if form == "list":
            return "[%s]" % ", ".join(e(d) for _ in range(self.rng.randint(1, 3)))
        if form == "hash":
            keys = self.rng.sample(["a", "b", "k", "z", "y", '"q r"'], self.rng.randint(1, 3))
            return "{%s}" % ", ".join("%s: %s" % (k, e(d)) for k in keys)
        if form == "call":
            return self.call(d)
        if form == "paren":
            return "(%s)" % e(d)
        if form == "dot_list":
            return "%s.[%s]" % (self.operand(d), ", ".join(e(d) for _ in range(self.rng.randint(1, 2))))
        if form == "dot_hash":
            return "%s.{k: %s}" % (self.operand(d), e(d))
        if form == "let" and self.variables:
            var = self.pick(["v", "w", "x"])
            value = e(d)
            self.bound.append(var)
            body = e(d)
            self.bound.pop()
            return "let $%s = %s in %s" % (var, value, body)
        return self.atom()

    # An operand: parenthesised when it is not a simple term, so that most
    # expressions keep the shape they were built with; sometimes left bare,
    # since the precedence of bare operators is part of the language too.
    def operand(self, depth):
        text = self.expression(depth)
        simple = all(ch.isalnum() or ch in "_@.*" for ch in text)
        if simple or self.rng.random() < 0.15:
            return text
        return "(%s)" % text

    def projected(self, depth):
        r = self.rng.random()
        if r < 0.4 or depth <= 0:
            return ""
        if r < 0.8:
            return "." + self.pick([self.name(), "*", self.call(depth - 1),
                                    "[%s]" % self.expression(depth - 1),
                                    "{k: %s}" % self.expression(depth - 1)])
        return self.pick(["[%d]" % self.rng.randint(-2, 2), "[*]", "[]", "[?%s]" % self.operand(depth - 1),
                          "[%s]" % self.expression(depth - 1)])

    def argument(self, kind, depth):
        if kind == "expr":
            return "&" + self.expression(max(depth, 0))
        # mostly an argument of a type the function takes, sometimes any
        if self.rng.random() < 0.7:
            wanted = self.pick(kind.split("|"))
            if wanted in TYPED and self.rng.random() < 0.6:
                return self.pick(TYPED[wanted])
        return self.expression(max(depth, 0))

    def call(self, depth):
        name = self.pick(sorted(FUNCTIONS))
        kinds = FUNCTIONS[name]
        if kinds[-1] == "...":
            kinds = kinds[:-1] + [kinds[0]] * self.rng.randint(0, 2)
        args = [self.argument(k, depth) for k in kinds]
        # now and then a wrong number of arguments
        if self.rng.random() < 0.03:
            args = args[:-1] if args and self.rng.random() < 0.5 else args + ["@"]
        return "%s(%s)" % (name, ", ".join(args))


def value(rng, depth):
    r = rng.random()
    if depth <= 0 or r < 0.35:
        return rng.choice([None, None, True, False, 0, 1, -2, 2.5, 1e300, "", "x", "hi",
                           "a b", "1", "12345678901234567890", 12345678901234567890123, "null"])
    if r < 0.65:
        return [value(rng, depth - 1) for _ in range(rng.randint(0, 4))]
    keys = rng.sample(NAMES + ["with space", "é", "q r"], rng.randint(0, 5))
    return {k: value(rng, depth - 1) for k in keys}


def documents(rng, count):
    fixed = [
        None,
        {},
        [],
        {"a": None, "b": [], "c": {}, "e": [], "l": [1, 2, 3], "n": 1, "s": "hi", "x": None},
        {"a": {"b": {"c": 1}}, "l": [{"n": 1}, {"n": None}, {"n": "x"}, [], {}], "s": "", "n": -2.5},
        [{"a": 1, "b": "x"}, {"a": None}, None, [], {}, "s", 3, [1, [2, 3]]],
        {"foo": {"a": [1, None, "x"], "k": True}, "k": False, "e": [{}], "n": 0, "s": "a b"},
        "text",
        3,
        [[1, 2], [3, [4, 5]], [], [None]],
    ]
    docs = fixed[:]
    while len(docs) < count:
        docs.append(value(rng, 4))
    return docs[:count]


def main(argv):
    parser = argparse.ArgumentParser(description="Well-formed JMESPath expressions and documents.")
    parser.add_argument("seed", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("outdir")
    parser.add_argument("--documents", type=int, default=40)
    parser.add_argument("--per-case", type=int, default=5)
    parser.add_argument("--variables", action="store_true")
    opts = parser.parse_args(argv)
    rng = random.Random(opts.seed)
    docs = documents(rng, opts.documents)
    gen = Generator(rng, opts.variables)
    os.makedirs(opts.outdir, exist_ok=True)
    with open(os.path.join(opts.outdir, "documents.jsonl"), "w", encoding="utf-8") as f:
        for d in docs:
            f.write(json.dumps(d, ensure_ascii=False, sort_keys=True) + "\n")
    with open(os.path.join(opts.outdir, "cases.tsv"), "w", encoding="utf-8") as f:
        for _ in range(opts.count):
            text = gen.expression(rng.randint(1, 4))
            # the null document, one of the hand-written ones, and others
            chosen = {0, rng.randrange(1, 10)}
            while len(chosen) < opts.per_case:
                chosen.add(rng.randrange(opts.documents))
            f.write("%s\t%s\n" % (",".join(map(str, sorted(chosen))), text))


if __name__ == "__main__":
    main(sys.argv[1:])
