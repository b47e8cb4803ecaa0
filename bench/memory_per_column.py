#!/usr/bin/python3
"""Peak memory per column of `tessel solve`, written script and solve, at 10^6 and 10^7 columns.
Not part of the tests.

The model has one row and two terms per column (the objective sums every column):

    dvar float+ x[1..N];
    maximize sum(i in 1..N) x[i];
    subject to { forall(i in 1..N) x[i] <= 1; }

For each size and use it prints the wall time, the peak memory of the largest process and the
sampled peak of the whole process tree (tessel and the Python it starts, through build/bench/measure),
the tree's bytes per column, and the estimate that tessel refuses models by (read from the message
it gives under TESSEL_MEMORY_LIMIT=1B). A solve of 10^7 columns takes about 13 GB and a minute;
a script-path solve takes about 8 KB a column (--uses to choose).

usage: bench/memory_per_column.py [--tessel BINARY] [--sizes 1e6,1e7] [--uses py,solve,gurobi-py,script-solve]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
USES = {
    "py": (["--out", "py", "--out-file", "{out}"], {}),
    "gurobi-py": (["--solver", "gurobi", "--out", "py", "--out-file", "{out}"], {}),
    "solve": ([], {"TESSEL_SOLVE_PATH": "fast"}),
    "script-solve": ([], {"TESSEL_SOLVE_PATH": "script"}),
}


def model_text(n):
    return ("dvar float+ x[1..%d];\nmaximize sum(i in 1..%d) x[i];\n"
            "subject to { forall(i in 1..%d) x[i] <= 1; }\n" % (n, n, n))


def estimate(tessel, model, args, env):
    """The estimate in bytes, from the refusal under a cap of one byte."""
    e = dict(env, TESSEL_MEMORY_LIMIT="1B")
    p = subprocess.run([tessel, "solve", model] + args, env=e, capture_output=True, text=True)
    m = re.search(r"about ([0-9.]+) (GB|MB|kB|bytes)", p.stderr)
    if not m:
        return None
    return float(m.group(1)) * {"GB": 1e9, "MB": 1e6, "kB": 1e3, "bytes": 1.0}[m.group(2)]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tessel", default=os.path.join(ROOT, "build", "tessel", "tessel_command", "tessel"))
    ap.add_argument("--sizes", default="1e6,1e7")
    ap.add_argument("--uses", default="py,solve")
    a = ap.parse_args()
    measure = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(a.tessel)))),
                           "bench", "measure")
    if not os.access(measure, os.X_OK):
        sys.exit("no %s: build the project first" % measure)
    print("%-13s %10s %8s %10s %10s %8s %10s" % ("use", "columns", "wall s", "max MB", "tree MB", "B/col",
                                              "est. B/col"))
    with tempfile.TemporaryDirectory() as tmp:
        for size in a.sizes.split(","):
            n = int(float(size))
            model = os.path.join(tmp, "columns_%d.mod" % n)
            with open(model, "w") as f:
                f.write(model_text(n))
            for use in a.uses.split(","):
                args, extra = USES[use]
                args = [x.replace("{out}", os.path.join(tmp, "out.py")) for x in args]
                env = dict(os.environ, **extra)
                env.pop("TESSEL_MEMORY_LIMIT", None)
                report = os.path.join(tmp, "report.json")
                with open(os.devnull, "wb") as null:
                    subprocess.run([measure, report, a.tessel, "solve", model] + args, env=env, stdout=null,
                                   stderr=subprocess.DEVNULL)
                with open(report) as f:
                    r = json.load(f)
                est = estimate(a.tessel, model, args, env)
                status = "" if r["code"] == 0 else "  (exit %d)" % r["code"]
                print("%-13s %10d %8.1f %10.0f %10.0f %8.0f %10s%s" % (
                    use, n, r["wall"], r["maxrss_kb"] / 1024, r["tree_kb"] / 1024, r["tree_kb"] * 1024 / n,
                    "-" if est is None else "%.0f" % (est / n), status), flush=True)
                if os.path.exists(os.path.join(tmp, "out.py")):
                    os.remove(os.path.join(tmp, "out.py"))


if __name__ == "__main__":
    main()
