#!/usr/bin/env python3
"""Prints the coverage table: every form the generator drew, and in how many of the models of a run
(by default the default run: 400 models from seed 501) it appears.
usage: coverage.py [--count N] [--seed S]"""
import argparse
import collections
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import generate  # noqa: E402

ap = argparse.ArgumentParser()
ap.add_argument("--count", type=int, default=400)
ap.add_argument("--seed", type=int, default=501)
a = ap.parse_args()
models = collections.Counter()
uses = collections.Counter()
for seed in range(a.seed, a.seed + a.count):
    forms = generate.generate(seed)[2]
    for f, n in forms.items():
        models[f] += 1
        uses[f] += n
print("| form | models (of %d) | uses |" % a.count)
print("|---|---|---|")
for f in sorted(models):
    print("| %s | %d | %d |" % (f.replace("|", "\\|"), models[f], uses[f]))
