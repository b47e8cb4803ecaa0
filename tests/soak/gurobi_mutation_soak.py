#!/usr/bin/python3
"""Mutated models through `tessel solve --solver gurobi`, outside the test suite: every model of
the fixtures (and of any --corpus folder), its tokens edited one to three times (a token replaced
by one of the corpus, dropped, repeated or swapped), is solved on the Gurobi back end. A refusal
at compile time and any answer pass; a failure of the generated script ("The generated script
failed", a Python traceback) or a crash fails, and the model is kept in --keep; a run past two
minutes is counted apart (a mutated model of 10^6 rows, or a hang) and kept as well.

    tests/soak/gurobi_mutation_soak.py [--tessel BIN] [--models N] [--seed S] [--jobs J] [--corpus DIR]
"""
import argparse
import collections
import os
import random
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("--tessel", default=os.path.join(ROOT, "build", "tessel", "tessel_command", "tessel"))
ap.add_argument("--models", type=int, default=10000)
ap.add_argument("--seed", type=int, default=1)
ap.add_argument("--jobs", type=int, default=8)
ap.add_argument("--corpus", action="append", default=[])
ap.add_argument("--keep", default=os.path.join(tempfile.gettempdir(), "tessel_gurobi_mutation_soak"))
ARGS = ap.parse_args()

TOKEN = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\])*"|\d+\.\d*(?:[eE][-+]?\d+)?|\.\d+|\d+(?:[eE][-+]?\d+)?'
                   r'|[A-Za-z_]\w*|\.\.|<=|>=|==|!=|=>|&&|\|\||#\[|\]#|\s+|.', re.S)


def corpus():
    pairs = []
    for top in [os.path.join(ROOT, "examples"), os.path.join(ROOT, "tests", "fixtures")] + ARGS.corpus:
        for folder, _, files in os.walk(top):
            for f in sorted(files):
                if not f.endswith(".mod"):
                    continue
                mod = os.path.join(folder, f)
                dat = mod[:-4] + ".dat"
                text = open(mod, encoding="utf-8", errors="replace").read()
                if len(text) > 20000:
                    continue
                data = open(dat, encoding="utf-8", errors="replace").read() if os.path.exists(dat) else ""
                pairs.append((mod, text, data))
    return sorted(pairs)


def mutate(tokens, vocabulary, r):
    p = list(tokens)
    for _ in range(r.randint(1, 3)):
        if not p:
            break
        k = r.randrange(len(p))
        c = r.randrange(4)
        if c == 0:
            p[k] = r.choice(vocabulary)
        elif c == 1:
            del p[k]
        elif c == 2:
            p.insert(k, p[r.randrange(len(p))])
        else:
            j = r.randrange(len(p))
            p[k], p[j] = p[j], p[k]
    return "".join(p)


PAIRS = corpus()
TOKENS = [(TOKEN.findall(m), TOKEN.findall(d)) for _, m, d in PAIRS]
VOCABULARY = sorted({t for mt, dt in TOKENS for t in mt + dt if not t.isspace() and len(t) < 40})
os.makedirs(ARGS.keep, exist_ok=True)
FAILED = ("The generated script failed", "Traceback (most recent call last)")


def one(n):
    r = random.Random(ARGS.seed * 1000003 + n)
    i = r.randrange(len(PAIRS))
    path, model, data = PAIRS[i]
    mt, dt = TOKENS[i]
    which = r.randrange(3)
    if which != 2:
        model = mutate(mt, VOCABULARY, r)
    if which != 0 and dt:
        data = mutate(dt, VOCABULARY, r)
    with tempfile.TemporaryDirectory() as d:
        mod = os.path.join(d, "m.mod")
        open(mod, "w", encoding="utf-8").write(model)
        args = [ARGS.tessel, "solve", mod]
        if data:
            open(os.path.join(d, "m.dat"), "w", encoding="utf-8").write(data)
            args.append(os.path.join(d, "m.dat"))
        try:
            p = subprocess.run(args + ["--solver", "gurobi"], capture_output=True, text=True, timeout=120,
                               errors="replace")
            out, code = p.stdout + p.stderr, p.returncode
        except subprocess.TimeoutExpired:
            out, code = "timeout", -1
    if out == "timeout":
        kind = "timeout"  # kept too: a model of 10^6 rows, or a hang
        base = os.path.join(ARGS.keep, "timeout_%d" % n)
        open(base + ".mod", "w", encoding="utf-8").write(model)
        open(base + ".out", "w", encoding="utf-8").write("from %s\n" % path)
    elif code == 0:
        kind = "answered"
    elif code == 5:
        kind = "beyond the licence"
    elif any(f in out for f in FAILED) or code < 0 or code > 5:
        kind = "script failure"
        base = os.path.join(ARGS.keep, "%d" % n)
        open(base + ".mod", "w", encoding="utf-8").write(model)
        if data:
            open(base + ".dat", "w", encoding="utf-8").write(data)
        open(base + ".out", "w", encoding="utf-8").write("from %s\nexit %d\n%s" % (path, code, out))
    else:
        kind = "refused"
    return kind, n, out


counts = collections.Counter()
with ThreadPoolExecutor(ARGS.jobs) as pool:
    for kind, n, out in pool.map(one, range(ARGS.models)):
        counts[kind] += 1
        if kind == "script failure":
            line = [l for l in out.splitlines() if l.strip()][-1:] or [""]
            print("model %d: %s" % (n, line[0][:300]), flush=True)
print("%d models of %d fixtures: %s" % (ARGS.models, len(PAIRS),
                                          ", ".join("%s %d" % kv for kv in sorted(counts.items()))))
sys.exit(1 if counts["script failure"] else 0)
