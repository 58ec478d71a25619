#!/usr/bin/env python3
"""Judges the package's answers on generated expressions by two other
implementations of JMESPath: Python's jmespath and npm's jmespath.

Where the two agree on a document (the same value, or both an error), the
package must give that answer in each of its R forms; where they disagree,
the case is not judged. Prints, per category, the count of failing
(expression, document) pairs and the shortest expression of each.

    judge.py SEED COUNT WORKDIR [--jobs N]

Neither reference has `let` and `$variables`: expressions with them are
checked against jsoncons alone (make differential), not here.

Where both references stray from the language in the same way, the answer
the language gives is passed on beside theirs, so that the package's
answer is counted apart, not as a fault: ordering comparisons (`<`, `<=`,
`>`, `>=`) of anything but two numbers give null (Python's jmespath
compares strings), every argument of merge() must be an object (both check
only the first), and the order of an object's members is open (the package
orders them by key), alone or beside an ordering comparison. An expression
that Python's jmespath reads otherwise than the grammar is not judged: a
slice right after an index (`a[0][:2]`, `(@[-1])[:3]`), which Python
slices without projecting, where npm's jmespath loses what a parenthesis
holds.
"""
import argparse
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

import jmespath

HERE = os.path.dirname(os.path.abspath(__file__))


def same(a, b):
    """JSON equality: numbers by value, booleans apart from numbers."""
    if isinstance(a, bool) or isinstance(b, bool):
        return isinstance(a, bool) and isinstance(b, bool) and a == b
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    return type(a) == type(b) and a == b


def numbers_only(x):
    return isinstance(x, (int, float)) and not isinstance(x, bool)


def check_every_argument(self, actual, signature, function_name):
    for i, argument in enumerate(actual):
        allowed_types = signature[min(i, len(signature) - 1)]['types']
        if allowed_types:
            self._type_check_single(argument, allowed_types, function_name)


def sorted_hash(self, node, value):
    if value is None:
        return None
    return dict(sorted((child['value'], self.visit(child, value)) for child in node['children']))


def sorted_merge(self, *arguments):
    merged = {}
    for argument in arguments:
        merged.update(argument)
    return dict(sorted(merged.items()))


def sorted_pairs(pairs):
    return dict(sorted(pairs))


# What the language says where both references say otherwise, or leaves
# open: each rule patches Python's jmespath in processes of its own. The
# order of an object's members is no part of an answer: the package keeps
# them ordered by key, where the references keep the order they were
# written in.
LANGUAGE_RULES = {
    "ordering": [(jmespath.visitor, "_is_comparable", numbers_only)],
    "merge": [(jmespath.functions.Functions, "_type_check", check_every_argument)],
    "order": [(jmespath.visitor.TreeInterpreter, "visit_multi_select_dict", sorted_hash),
              (jmespath.functions.Functions.FUNCTION_TABLE["merge"], "function", sorted_merge)],
}
# an answer may stray in both of these ways at once
LANGUAGE_RULES["ordering_order"] = LANGUAGE_RULES["ordering"] + LANGUAGE_RULES["order"]


def error_class(error):
    """What an error is about, for counting the package's answers apart:
    the function whose argument was refused, or the kind of error."""
    named = re.search(r"function (\w+)\(\)", str(error))
    if named:
        return "an argument of %s()" % named.group(1)
    if isinstance(error, TypeError):
        # contains() of a non-string in a string, keys of mixed types in
        # sort_by(), max_by() and min_by(), merge() of a non-object
        return "values of types that cannot be compared or merged"
    return type(error).__name__


def answer(compiled, document):
    try:
        if compiled is None:
            raise ValueError("syntax")
        return ("value", compiled.search(document))
    except Exception as error:
        return ("error", error_class(error))


def slices_after_index(tree):
    """Whether Python's tree holds a slice that it reads as part of a chain
    of indices, not as a projection."""
    if not isinstance(tree, dict):
        return False
    children = tree.get("children") or []
    if tree.get("type") == "index_expression" and any(
            isinstance(c, dict) and c.get("type") == "slice" for c in children[2:]):
        return True
    return any(slices_after_index(c) for c in children)


def python_answers(args):
    docs_path, cases_path, shard, shards = args[:4]
    rule = args[4] if len(args) > 4 else None
    for owner, name, replacement in LANGUAGE_RULES.get(rule, []):
        if isinstance(owner, dict):
            owner[name] = replacement
        else:
            setattr(owner, name, replacement)
    with open(docs_path, encoding="utf-8") as f:
        docs = [json.loads(line, object_pairs_hook=sorted_pairs if rule in ("order", "ordering_order") else None)
                for line in f]
    out = {}
    with open(cases_path, encoding="utf-8") as f:
        for c, line in enumerate(f):
            if c % shards != shard:
                continue
            chosen, expression = line.rstrip("\n").split("\t", 1)
            try:
                compiled = jmespath.compile(expression)
            except Exception:
                compiled = None
            misread = compiled is not None and slices_after_index(compiled.parsed)
            for d in map(int, chosen.split(",")):
                out[(c, d)] = ("misread", None) if misread else answer(compiled, docs[d])
    return out


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("seed", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("workdir")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    opts = parser.parse_args(argv)
    work = opts.workdir
    generate = [sys.executable, os.path.join(HERE, "generate.py"), str(opts.seed), str(opts.count), work]
    subprocess.run(generate, check=True)
    docs, cases = os.path.join(work, "documents.jsonl"), os.path.join(work, "cases.tsv")

    node = subprocess.Popen(["node", os.path.join(HERE, "answers.js"), docs, cases],
                            stdout=subprocess.PIPE, text=True, encoding="utf-8")
    python = {}
    language = {rule: {} for rule in LANGUAGE_RULES}
    with ProcessPoolExecutor(opts.jobs) as pool:
        for part in pool.map(python_answers, [(docs, cases, i, opts.jobs) for i in range(opts.jobs)]):
            python.update(part)
    for rule in LANGUAGE_RULES:
        # a fresh pool for each rule, as a patch stays in its process
        with ProcessPoolExecutor(opts.jobs) as pool:
            for part in pool.map(python_answers, [(docs, cases, i, opts.jobs, rule) for i in range(opts.jobs)]):
                language[rule].update(part)
    node_out, _ = node.communicate()
    if node.returncode != 0:
        sys.exit("npm's jmespath failed")

    agreed, judged, differ, misread = [], 0, 0, 0
    for line in node_out.splitlines():
        c, d, kind, value = json.loads(line)
        py_kind, py_value = python[(c, d)]
        if py_kind == "misread":
            misread += 1
            continue
        if kind != py_kind or (kind == "value" and not same(value, py_value)):
            differ += 1
            continue
        judged += 1
        # for an error, the class of Python's error
        row = [c, d, kind, py_value]
        for rule in LANGUAGE_RULES:
            lang_kind, lang_value = language[rule][(c, d)]
            if lang_kind != kind or (kind == "value" and not same(lang_value, py_value)):
                row.append([rule, lang_kind, lang_value])
        agreed.append(json.dumps(row, ensure_ascii=False))
    with open(os.path.join(work, "agreed.jsonl"), "w", encoding="utf-8") as f:
        f.write("\n".join(agreed) + "\n")
    print("references: %d answers agreed, %d differed (not judged), %d of a slice after an index (not judged)"
          % (judged, differ, misread))
    sys.stdout.flush()
    r = subprocess.run(["Rscript", os.path.join(HERE, "package.R"), docs, cases,
                        os.path.join(work, "agreed.jsonl"), str(opts.jobs)])
    sys.exit(r.returncode)


if __name__ == "__main__":
    main(sys.argv[1:])
