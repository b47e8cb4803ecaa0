#!/usr/bin/python3
"""Compile benchmark of a filter that picks a set's element by the value of the loop around it,
forall(a in S) x[a] <= sum(b in S : b == a) 1 and its linear forms, S from the data file: the
SciPy back end looks b up by a's value, so the compile grows with |S|, not with its square. Not
part of the tests.

Each run is `tessel solve M D --out py --out-file F` in a child process: wall time, CPU time and
peak memory (ru_maxrss), and the growth exponent (log-log slope of wall time over |S|).

usage: bench/filter_lookup.py [--tessel BINARY] [--size N]... [--form F]... [--keep DIR]

  --size   members of S (default 1e4, 1e5, 1e6)
  --form   the filter (default: b == a, b - a == 0, 2 * b == 2 * a) or "sum" for the
           accumulated row forall(a in S) sum(b in S : b == a) x[b] <= 1
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FORMS = ["b == a", "b - a == 0", "2 * b == 2 * a", "sum"]


def model(form):
    head = "{int} S = ...;\ndvar float+ x[S];\nmaximize sum(a in S) x[a];\nsubject to {\n"
    if form == "sum":
        return head + "  forall(a in S) sum(b in S : b == a) x[b] <= 1;\n}\n"
    return head + "  forall(a in S) x[a] <= sum(b in S : %s) 1;\n}\n" % form


MEASURE = None  # build/bench/measure, found next to the tessel binary


def run(cmd):
    """One child, through the measure tool when it is built: forked from here, ru_maxrss would
    start at this driver's own peak (it wrote the data)."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile(suffix=".json") as report:
        t0 = time.perf_counter()
        p = subprocess.Popen([MEASURE, report.name] + cmd if MEASURE else cmd, stdout=out, stderr=err)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        cpu, mb, code = ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0, os.waitstatus_to_exitcode(status)
        if MEASURE:
            with open(report.name) as f:
                m = json.load(f)
            wall, cpu, code, mb = m["wall"], m["cpu"], m["code"], m["maxrss_kb"] / 1024.0
        err.seek(0)
        return wall, cpu, mb, code, err.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tessel", default=os.path.join(ROOT, "build", "tessel", "tessel_command", "tessel"))
    ap.add_argument("--size", action="append", type=lambda s: int(float(s)))
    ap.add_argument("--form", action="append")
    ap.add_argument("--keep")
    args = ap.parse_args()
    global MEASURE
    measure = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.tessel)))),
                           "bench", "measure")
    MEASURE = measure if os.access(measure, os.X_OK) else None
    sizes = args.size or [10_000, 100_000, 1_000_000]
    forms = args.form or FORMS
    work = args.keep or tempfile.mkdtemp(prefix="tessel_filter_lookup_")
    os.makedirs(work, exist_ok=True)
    print("%-16s %9s %9s %9s %9s %12s" % ("form", "members", "wall s", "cpu s", "peak MB", "us/member"))
    for form in forms:
        walls = []
        mod = os.path.join(work, "m%d.mod" % FORMS.index(form) if form in FORMS else "m.mod")
        with open(mod, "w") as f:
            f.write(model(form))
        for n in sizes:
            dat = os.path.join(work, "s%d.dat" % n)
            if not os.path.exists(dat):
                with open(dat, "w") as f:
                    f.write("S = {" + ", ".join(map(str, range(1, n + 1))) + "};\n")
            out = os.path.join(work, "out.py")
            wall, cpu, mb, code, err = run([args.tessel, "solve", mod, dat, "--out", "py", "--out-file", out])
            if code != 0:
                sys.exit("%s over %d members: exit %d\n%s" % (form, n, code, err.decode(errors="replace")))
            walls.append(wall)
            print("%-16s %9d %9.2f %9.2f %9.0f %12.2f" % (form, n, wall, cpu, mb, wall / n * 1e6))
        if len(sizes) > 1:
            slope = math.log(walls[-1] / walls[0]) / math.log(sizes[-1] / sizes[0])
            print("%-16s growth exponent %.2f" % (form, slope))
    if not args.keep:
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        os.rmdir(work)


if __name__ == "__main__":
    main()
