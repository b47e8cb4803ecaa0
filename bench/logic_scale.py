#!/usr/bin/python3
"""Compile time of logical constraints as their number grows: N implications over indexed
variables, and one count of N comparisons, at N = 5,000, 10,000 and 20,000. Each model is
compiled to its SciPy script (no solve) through build/bench/measure; the line for each N gives
the CPU seconds and peak memory, and the ratio to the previous N (about 2.0 when linear).

    bench/logic_scale.py [--build DIR] [--sizes 5000,10000,20000]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

FAMILIES = {
    "implications": """dvar int x[1..{n}];
dvar int y[1..{n}];
maximize sum(i in 1..{n}) (x[i] + y[i]);
subject to {{
  forall(i in 1..{n}) x[i] <= 10;
  forall(i in 1..{n}) y[i] <= 10;
  forall(i in 1..{n}) x[i] >= 0;
  forall(i in 1..{n}) y[i] >= 0;
  forall(i in 1..{n}) x[i] >= 5 => y[i] <= 3;
}}
""",
    "counted comparisons": """dvar int x[1..{n}];
maximize sum(i in 1..{n}) x[i];
subject to {{
  forall(i in 1..{n}) x[i] <= 10;
  forall(i in 1..{n}) x[i] >= 0;
  sum(i in 1..{n}) (x[i] >= 8) <= {half};
}}
""",
}


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(here, "..", "build"))
    ap.add_argument("--sizes", default="5000,10000,20000")
    args = ap.parse_args()
    tessel = os.path.join(args.build, "tessel", "tessel_command", "tessel")
    measure = os.path.join(args.build, "bench", "measure")
    sizes = [int(s) for s in args.sizes.split(",")]
    with tempfile.TemporaryDirectory() as tmp:
        for family, text in FAMILIES.items():
            previous = None
            for n in sizes:
                model = os.path.join(tmp, "model.mod")
                with open(model, "w") as f:
                    f.write(text.format(n=n, half=n // 2))
                report = os.path.join(tmp, "report.json")
                with open(os.path.join(tmp, "script.py"), "w") as out:
                    rc = subprocess.call([measure, report, tessel, "solve", model, "--out", "py"], stdout=out)
                if rc != 0:
                    sys.exit("%s at N = %d: tessel exited with %d" % (family, n, rc))
                with open(report) as f:
                    r = json.load(f)
                cpu = r["cpu"]
                ratio = "" if previous is None else "  x%.2f for x%.1f" % (cpu / previous[1], n / previous[0])
                print("%-20s N=%6d  cpu %.2f s  wall %.2f s  peak %d kB%s"
                      % (family, n, cpu, r["wall"], r["maxrss_kb"], ratio))
                previous = (n, cpu)


if __name__ == "__main__":
    main()
