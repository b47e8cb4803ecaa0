#!/usr/bin/env python3
"""Checks the oracle against a table of models with known answers (rows: model, data, solver,
expected as OPTIMAL v | OPTIMAL_OR_REFUSED v | INFEASIBLE | UNBOUNDED | ABOVE v | REFUSED text | VALUE ..).
usage: validate_oracle.py TABLE [--via auto|all] [-v]"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import oracle  # noqa: E402

args = sys.argv[1:]
table = args[0]
via = args[args.index("--via") + 1] if "--via" in args else "all"
root = os.path.dirname(os.path.abspath(table))
ok = bad = skipped = 0
seen = set()
for line in open(table):
    if not line.strip() or line.startswith("#"):
        continue
    f, d, solver, exp = line.rstrip("\n").split("\t")
    if (f, d) in seen:
        continue
    seen.add((f, d))
    kind, _, want = exp.partition(" ")
    if kind == "VALUE":
        skipped += 1
        continue
    mod = open(os.path.join(root, f)).read()
    dat = open(os.path.join(root, d)).read() if d else ""
    v = oracle.judge(mod, dat, via)
    close = lambda a, b: abs(a - b) <= 1e-6 * max(1, abs(a), abs(b))
    if kind in ("OPTIMAL", "OPTIMAL_OR_REFUSED"):
        good = (v.status == "OPTIMAL" and close(v.obj, float(want))) or (kind != "OPTIMAL" and v.status == "REFUSED")
    elif kind == "ABOVE":
        good = v.status == "OPTIMAL" and v.obj > float(want)
    elif kind == "REFUSED":
        good = v.status == "REFUSED"
    else:
        good = v.status == kind
    if good:
        ok += 1
        if "-v" in args:
            print("agrees: %s: %s" % (f, v))
    else:
        bad += 1
        print("differs: %s: want %s; oracle %s" % (f, exp, v))
print("%d agree, %d differ, %d skipped" % (ok, bad, skipped))
sys.exit(1 if bad else 0)
