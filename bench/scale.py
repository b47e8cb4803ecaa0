#!/usr/bin/python3
"""Times compile-only (--out py) and solve of growing transportation and
facility-location instances through the tessel binary. Not part of the tests.

usage: bench/scale.py [TESSEL_BINARY] [--max-cols N] [--no-solve]
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time

TRANSPORT_MOD = """{string} Plants = ...;
{string} Markets = ...;
float supply[Plants] = ...;
float demand[Markets] = ...;
float cost[Plants][Markets] = ...;
dvar float+ ship[Plants][Markets];
minimize sum(p in Plants, m in Markets) cost[p][m] * ship[p][m];
subject to {
  forall(p in Plants) sum(m in Markets) ship[p][m] <= supply[p];
  forall(m in Markets) sum(p in Plants) ship[p][m] >= demand[m];
}
"""

FACILITY_MOD = """int nf = ...;
int nc = ...;
range F = 1..nf;
range C = 1..nc;
float fixed[F] = ...;
float cap[F] = ...;
float dem[C] = ...;
float cost[F][C] = ...;
dvar boolean open[F];
dvar float+ x[F][C];
minimize sum(f in F) fixed[f] * open[f] + sum(f in F, c in C) cost[f][c] * x[f][c];
subject to {
  forall(c in C) sum(f in F) x[f][c] == dem[c];
  forall(f in F) sum(c in C) x[f][c] <= cap[f] * open[f];
}
"""


def transport_data(p, m, rng):
    plants = ", ".join('"P%d"' % i for i in range(p))
    markets = ", ".join('"M%d"' % j for j in range(m))
    demand = [rng.randint(5, 20) for _ in range(m)]
    total = sum(demand)
    supply = [total // p + 20 for _ in range(p)]
    rows = ",\n".join("[" + ", ".join(str(rng.randint(1, 99)) for _ in range(m)) + "]" for _ in range(p))
    return (f"Plants = {{{plants}}};\nMarkets = {{{markets}}};\n"
            f"supply = [{', '.join(map(str, supply))}];\ndemand = [{', '.join(map(str, demand))}];\n"
            f"cost = [{rows}];\n")


def facility_data(nf, nc, rng):
    dem = [rng.randint(1, 10) for _ in range(nc)]
    cap = [sum(dem) // max(1, nf // 3) + 10 for _ in range(nf)]
    rows = ",\n".join("[" + ", ".join(str(rng.randint(1, 50)) for _ in range(nc)) + "]" for _ in range(nf))
    return (f"nf = {nf};\nnc = {nc};\nfixed = [{', '.join(str(rng.randint(100, 500)) for _ in range(nf))}];\n"
            f"cap = [{', '.join(map(str, cap))}];\ndem = [{', '.join(map(str, dem))}];\ncost = [{rows}];\n")


def timed(cmd):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return time.perf_counter() - t0, r


def main():
    args = sys.argv[1:]
    binary = "build/tessel/tessel_command/tessel"
    if args and not args[0].startswith("--"):
        binary = args.pop(0)
    max_cols = 250000
    solve = "--no-solve" not in args
    if "--max-cols" in args:
        max_cols = int(args[args.index("--max-cols") + 1])
    rng = random.Random(7)
    print(f"{'instance':<28}{'columns':>10}{'compile s':>12}{'solve s':>10}  status")
    with tempfile.TemporaryDirectory() as tmp:
        sizes = [(10, 100), (20, 250), (50, 500), (100, 1000), (250, 1000)]
        for p, m in sizes:
            if p * m > max_cols:
                break
            run_case(binary, tmp, "transport_%dx%d" % (p, m), TRANSPORT_MOD, transport_data(p, m, rng), p * m,
                     solve and p * m <= 100000)
        for nf, nc in [(5, 50), (10, 100), (20, 200), (40, 400)]:
            run_case(binary, tmp, "facility_%dx%d" % (nf, nc), FACILITY_MOD, facility_data(nf, nc, rng),
                     nf + nf * nc, solve and nf * nc <= 4000)


def run_case(binary, tmp, name, mod, dat, cols, solve):
    mp = os.path.join(tmp, name + ".mod")
    dp = os.path.join(tmp, name + ".dat")
    with open(mp, "w") as f:
        f.write(mod)
    with open(dp, "w") as f:
        f.write(dat)
    tc, r = timed([binary, "solve", mp, dp, "--out", "py", "--out-file", os.path.join(tmp, name + ".py")])
    if r.returncode != 0:
        print(f"{name:<28}{cols:>10}{'fail':>12}  {r.stderr.decode()[:200]}")
        return
    ts, status = "-", "-"
    if solve:
        t, r = timed([binary, "solve", mp, dp])
        ts = "%.2f" % t
        try:
            status = json.loads(r.stdout.decode()).get("status")
        except ValueError:
            status = r.stderr.decode()[:80]
    print(f"{name:<28}{cols:>10}{tc:>12.2f}{ts:>10}  {status}")


if __name__ == "__main__":
    main()
