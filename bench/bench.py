#!/usr/bin/python3
"""Compile and solve benchmark of the tessel command against GLPK's glpsol and a direct
NumPy/SciPy build of the same matrices. Not part of the tests.

Families (bench/families.py): transport (LP), facility (capacitated facility location, MIP),
production (multi-period production, LP), and one family per common form of row (tuple fields,
precedence, implications, counts, boolean links, conditionals, filtered foralls, dexprs, text
keys, a generated scalar model; compile side and --check only, they have no direct build).
Each instance is generated from a fixed seed and written as our OPL .mod/.dat and as GNU
MathProg for glpsol.

Compile side: `tessel solve M D --out py --out-file F` against `glpsol --check` (translation
only) and the direct matrix build, at 10^4, 2.5x10^5 and 10^6 columns; ratios and the growth
exponent (log-log slope of wall time over columns).
Solve side: `tessel solve M D` against its floor, NumPy building the same matrices and one solve
of them with the pinned highspy (bench/solve_families.py peer, run with the project's .venv):
the transport LP at 10^4, 10^5 and 10^6 columns, and MIPs that take HiGHS seconds: facility
location (59,658 columns), lot sizing (900 and 5,400) and the schedule with implications and a
count (20,000 columns before its logic is lowered).

Every run is a child process: wall time, CPU time (user + system) and peak memory (ru_maxrss
from wait4, which covers the child's own children, e.g. the python that tessel starts: the
largest single process, not their sum).

usage: bench/bench.py [--tessel BINARY] [--family F]... [--size COLUMNS]... [--side compile|solve|both]
                      [--repeat N] [--seed S] [--keep DIR] [--check] [--no-glpsol]

  --family, --size   repeatable; --size applies to both sides (default: the sizes above)
  --repeat N         run each measurement N times, report the best wall time and the median
  --check            only: solve small instances three ways and compare sizes and optima
  --keep DIR         write the instances to DIR and keep them (default: a temporary folder)

Measure one case in well under a minute:
    bench/bench.py --family transport --size 1e4 --side compile
"""
import argparse
import json
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import families  # noqa: E402
import solve_families  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"
COMPILE_SIZES = [10_000, 250_000, 1_000_000]
SOLVE_SIZES = {"transport": [10_000, 100_000, 1_000_000], "facility": [59_658], "lotsize": [900, 5_400],
               "sched": [20_000]}
PEER_PYTHON = os.path.join(ROOT, ".venv", "bin", "python3")
CHECK_SIZE = 400


class Run:
    def __init__(self, wall, cpu, mb, tree_mb, code, out, err):
        self.wall, self.cpu, self.mb, self.tree_mb, self.code = wall, cpu, mb, tree_mb, code
        self.out, self.err = out, err


MEASURE = None  # build/bench/measure, found next to the tessel binary


def run(cmd, env=None):
    """One child; stdout and stderr go to files, never pipes. Through the measure tool when it
    is built: measured from here, ru_maxrss would start at this driver's own peak."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.NamedTemporaryFile(suffix=".json") as report:
        t0 = time.perf_counter()
        p = subprocess.Popen([MEASURE, report.name] + cmd if MEASURE else cmd, stdout=out, stderr=err, env=env)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        cpu, mb, code = ru.ru_utime + ru.ru_stime, ru.ru_maxrss / 1024.0, p.returncode
        tree_mb = None
        if MEASURE:
            try:
                with open(report.name) as f:
                    m = json.load(f)
                wall, cpu, code = m["wall"], m["cpu"], m["code"]
                mb, tree_mb = m["maxrss_kb"] / 1024.0, m["tree_kb"] / 1024.0
            except (ValueError, KeyError):
                code = code or 2
        out.seek(0)
        err.seek(0)
        return Run(wall, cpu, mb, tree_mb, code, out.read().decode(errors="replace"), err.read().decode(errors="replace"))


class Measure:
    """Best-of-N summary of one command; failure is kept, not raised."""

    def __init__(self, cmd, repeat, env=None):
        runs = []
        for _ in range(repeat):
            r = run(cmd, env)
            runs.append(r)
            if r.code != 0:
                break
        best = min(runs, key=lambda r: r.wall)
        self.ok = all(r.code == 0 for r in runs)
        self.last = runs[-1]
        self.wall = best.wall
        self.median = statistics.median(r.wall for r in runs)
        self.cpu = best.cpu
        self.mb = max(r.mb for r in runs)
        self.tree_mb = None if runs[0].tree_mb is None else max(r.tree_mb for r in runs)
        self.n = len(runs)

    def error(self):
        text = (self.last.err.strip() or self.last.out.strip()).splitlines()
        return "exit %d: %s" % (self.last.code, text[-1][:160] if text else "")


def write_instance(folder, inst):
    base = os.path.join(folder, "%s-%d" % (inst.name, inst.columns))
    files = {"mod": base + ".mod", "dat": base + ".dat", "mp_mod": base + ".mathprog.mod",
             "mp_dat": base + ".mathprog.dat", "py": base + ".py"}
    for key, text in (("mod", inst.OPL), ("mp_mod", inst.MATHPROG)):
        with open(files[key], "w") as f:
            f.write(text)
    with open(files["dat"], "w") as f:
        f.write(inst.opl_data())
    with open(files["mp_dat"], "w") as f:
        f.write(inst.mathprog_data())
    return files


def script_sizes(path):
    """Columns, rows and nonzeros of a generated script, read from its matrix lines."""
    cols, rows, nnz = None, 0, 0
    with open(path, "rb") as f:
        for line in f:
            m = re.match(rb"A_(?:ub|eq) = csr_matrix\(.*shape=\((\d+), (\d+)\)\)", line)
            if m:
                rows += int(m.group(1))
                cols = int(m.group(2))
            elif re.match(rb"A_(?:ub|eq)_data = \[", line):
                body = line.strip()[len(b"A_ub_data = ["):-1]
                nnz += body.count(b",") + 1 if body.strip() else 0
            elif cols is None and line.startswith(b"c = ["):
                body = line.strip()[5:-1]
                cols = body.count(b",") + 1 if body.strip() else 0
    return cols, rows, nnz


def glpsol_sizes(text):
    """Rows (without the objective row), columns and constraint nonzeros from glpsol's report."""
    def number(label):
        m = re.search(r"Number of %s\s*=\s*(\d+)" % re.escape(label), text)
        return int(m.group(1)) if m else None
    rows, cols = number("rows"), number("columns")
    matrix, objrow = number("non-zeros (matrix)"), number("non-zeros (objrow)")
    if None in (rows, cols, matrix, objrow):
        return None
    return cols, rows - 1, matrix - objrow


def slope(points):
    """Least-squares slope of log(time) over log(columns)."""
    pts = [(math.log(x), math.log(y)) for x, y in points if y and y > 0]
    if len(pts) < 2:
        return None
    mx = sum(x for x, _ in pts) / len(pts)
    my = sum(y for _, y in pts) / len(pts)
    sxx = sum((x - mx) ** 2 for x, _ in pts)
    return sum((x - mx) * (y - my) for x, y in pts) / sxx if sxx else None


def fmt_time(m):
    if m is None:
        return "%8s %7s" % ("-", "-")
    if not m.ok:
        return "%8s %7s" % ("fail", "")
    return "%8.2f %7.2f" % (m.wall, m.cpu)


def fmt_cell(m):
    return fmt_time(m) + " " + ("%7.0f" % m.mb if m is not None and m.ok else "%7s" % "-")


def ratio(a, b, attr):
    if a is None or b is None or not a.ok or not b.ok or getattr(b, attr) <= 0:
        return "%6s" % "-"
    return "%6.2f" % (getattr(a, attr) / getattr(b, attr))


def ratios(a, b):
    return " ".join(ratio(a, b, attr) for attr in ("wall", "cpu", "mb"))


def same(a, b):
    return a is not None and b is not None and abs(a - b) <= 1e-6 * max(1.0, abs(a), abs(b))


class Bench:
    def __init__(self, args):
        self.args = args
        self.tessel = args.tessel
        self.glpsol = None if args.no_glpsol else shutil.which("glpsol")
        self.folder = args.keep or tempfile.mkdtemp(prefix="tessel-bench-")
        os.makedirs(self.folder, exist_ok=True)
        self.env = dict(os.environ)
        self.env.setdefault("TESSEL_SOLVE_TIMEOUT", "7200")

    def close(self):
        if not self.args.keep:
            shutil.rmtree(self.folder, ignore_errors=True)

    def instance(self, family, columns):
        inst = solve_families.instance(family, columns, self.args.seed)
        inst.requested = columns  # the direct build derives the same shape from it
        return inst, write_instance(self.folder, inst)

    def direct_cmd(self, inst, solve):
        cmd = [PYTHON, os.path.join(HERE, "families.py"), "direct", inst.name, str(inst.requested),
               "--seed", str(self.args.seed)]
        return cmd + ["--solve"] if solve else cmd

    def compile_side(self, family, sizes):
        print("\ncompile: %s    (wall s, cpu s, peak MB; ratios of wall time, cpu time and peak memory)" % family)
        print("%9s %9s | %-24s| %-24s| %-24s| %-20s| %-20s| %s" % (
            "columns", "rows", "tessel --out py", "glpsol --check", "numpy build",
            "tessel/glpsol", "tessel/numpy", "sizes"))
        print("%9s %9s | %s| %s| %s| %6s %6s %6s | %6s %6s %6s |" % (
            "", "", "    wall     cpu      MB ", "    wall     cpu      MB ", "    wall     cpu      MB ",
            "time", "cpu", "mem", "time", "cpu", "mem"))
        growth = {"tessel": [], "glpsol": [], "numpy": []}
        for columns in sizes:
            inst, files = self.instance(family, columns)
            tm = Measure([self.tessel, "solve", files["mod"], files["dat"], "--out", "py",
                          "--out-file", files["py"]], self.args.repeat, self.env)
            gm = None
            if self.glpsol:
                gm = Measure([self.glpsol, "--check", "--math", files["mp_mod"], "-d", files["mp_dat"]],
                             self.args.repeat)
            dm = Measure(self.direct_cmd(inst, False), self.args.repeat) if hasattr(inst, "matrices") else None
            notes = self.compare_sizes(inst, files, tm, gm, dm)
            if os.path.exists(files["py"]):
                os.remove(files["py"])
            for key, m in (("tessel", tm), ("glpsol", gm), ("numpy", dm)):
                if m is not None and m.ok:
                    growth[key].append((inst.columns, m.wall))
            print("%9d %9d | %s | %s | %s | %s | %s | %s" % (
                inst.columns, inst.rows, fmt_cell(tm), fmt_cell(gm), fmt_cell(dm),
                ratios(tm, gm), ratios(tm, dm), notes),
                flush=True)
            self.explain((("tessel", tm), ("glpsol", gm), ("numpy", dm)))
        # Start-up costs flatten the small sizes; the slope of the two largest shows the growth.
        for label, cut in (("all sizes", 0), ("two largest", -2)):
            parts = []
            for key, pts in growth.items():
                s = slope(sorted(pts)[cut:])
                parts.append("%s %s" % (key, "-" if s is None else "%.2f" % s))
            if len(sizes) > (2 if cut else 1):
                print("growth exponent, %s (log-log slope of wall time over columns): %s" % (label, ", ".join(parts)))

    def explain(self, named):
        if self.args.repeat > 1:
            print("%21s median of %d: %s" % ("", self.args.repeat, ", ".join(
                "%s %.2f" % (k, m.median) for k, m in named if m is not None and m.ok)))
        for name, m in named:
            if m is not None and not m.ok:
                print("%21s %s failed: %s" % ("", name, m.error()))

    def compare_sizes(self, inst, files, tm, gm, dm):
        want = (inst.columns, inst.rows)
        seen = {}
        if tm.ok and os.path.exists(files["py"]):
            seen["tessel"] = script_sizes(files["py"])
        if gm is not None and gm.ok:
            seen["glpsol"] = glpsol_sizes(gm.last.out)
        if dm is not None and dm.ok:
            d = json.loads(dm.last.out)
            seen["numpy"] = (d["columns"], d["rows"], d["nonzeros"])
        if not getattr(inst, "exact_sizes", True):
            # Logical forms add columns and rows of their own, each tool its own: at least the model's.
            short = [k for k, v in seen.items() if v is None or v[0] < want[0] or v[1] < want[1]]
            if short:
                return "MISMATCH " + " ".join("%s=%s" % (k, seen[k]) for k in short)
            return "at least the model's sizes: " + " ".join("%s=%s" % kv for kv in seen.items())
        bad = [k for k, v in seen.items() if v is None or v[:2] != want]
        nnz = {v[2] for v in seen.values() if v is not None}
        if bad:
            return "MISMATCH " + " ".join("%s=%s" % (k, seen[k]) for k in bad)
        if len(nnz) > 1:
            return "NONZEROS DIFFER " + " ".join("%s=%d" % (k, v[2]) for k, v in seen.items())
        return "agree (%d nz)" % nnz.pop() if nnz else "-"

    def solve_side(self, cases):
        print("\nsolve: tessel solve against NumPy + one solve of the same matrices with highspy    (wall s,"
              " cpu s, peak MB of the largest process, sampled peak MB of the whole process tree)")
        print("%-11s %9s | %-32s| %-24s| %-27s| %s" % (
            "family", "columns", "tessel solve", "numpy + highspy", "tessel/floor", "objective"))
        print("%-11s %9s | %s| %s| %6s %6s %6s %6s |" % (
            "", "", "    wall     cpu      MB    tree ", "    wall     cpu      MB ", "time", "cpu", "mem", "tree"))
        for family, columns in cases:
            if family not in solve_families.FAMILIES and not hasattr(families.FAMILIES[family], "matrices"):
                print("%-11s %9d | no direct build: compile side and --check only" % (family, columns))
                continue
            inst, files = self.instance(family, columns)
            tm = Measure([self.tessel, "solve", files["mod"], files["dat"]], self.args.repeat, self.env)
            peer = [PEER_PYTHON, os.path.join(HERE, "solve_families.py"), "peer", family, str(columns),
                    "--seed", str(self.args.seed)]
            if not getattr(inst, "exact_sizes", True):
                # The model's logic is lowered by tessel: the same matrices are the ones of its script.
                run([self.tessel, "solve", files["mod"], files["dat"], "--out", "py", "--out-file", files["py"]])
                peer += ["--script", files["py"]]
            dm = Measure(peer, self.args.repeat)
            if dm.ok:
                # Reading the script is not the floor's work: its wall and cpu time leave it out.
                load = json.loads(dm.last.out).get("load_s", 0.0)
                dm.wall, dm.cpu = dm.wall - load, dm.cpu - load
            t_obj = tessel_objective(tm)
            d_obj = json.loads(dm.last.out).get("objective") if dm.ok else None
            if t_obj is None or d_obj is None:
                verdict = "tessel %s, floor %s" % (t_obj, d_obj)
            else:
                # A MIP answer is as good as the floor's within HiGHS's relative gap of 1e-4.
                close = abs(t_obj - d_obj) <= (1e-4 if inst.integer else 1e-6) * max(1.0, abs(t_obj), abs(d_obj))
                verdict = ("%.10g agree" % t_obj) if close else "DIFFER %r %r" % (t_obj, d_obj)
            tree = "%7.0f" % tm.tree_mb if tm.ok and tm.tree_mb is not None else "%7s" % "-"
            tree_ratio = "%6s" % "-"
            if tm.ok and dm.ok and tm.tree_mb is not None and dm.tree_mb:
                tree_ratio = "%6.2f" % (tm.tree_mb / dm.tree_mb)
            print("%-11s %9d | %s %s | %s | %s %s | %s" % (
                family, inst.columns, fmt_cell(tm), tree, fmt_cell(dm), ratios(tm, dm), tree_ratio, verdict),
                flush=True)
            self.explain((("tessel", tm), ("floor", dm)))
            inside = []
            if tm.ok:
                t_stats = tessel_result(tm.last).get("stats") or {}
                if isinstance(t_stats.get("time"), (int, float)):
                    inside.append("tessel's solve block %.2f s" % t_stats["time"])
            if dm.ok:
                d = json.loads(dm.last.out)
                inside.append("floor: imports %.2f s, data %.2f s, matrices %.2f s, solve %.2f s" % (
                    d["import_s"], d["data_s"], d["build_s"], d["solve_s"]))
            if inside:
                print("%21s of which %s" % ("", "; ".join(inside)))

    def check(self, family_names):
        """Small instances solved three ways: sizes and optima must agree."""
        print("check: instances of about %d columns solved by tessel, glpsol and the direct build" % CHECK_SIZE)
        failed = False
        for family in family_names:
            inst, files = self.instance(family, CHECK_SIZE)
            objs = {}
            t = run([self.tessel, "solve", files["mod"], files["dat"]], self.env)
            objs["tessel"] = tessel_objective_of(t)
            d = run(self.direct_cmd(inst, True)) if hasattr(inst, "matrices") else None
            if d is not None:
                objs["numpy"] = json.loads(d.out).get("objective") if d.code == 0 else None
            if self.glpsol:
                report = os.path.join(self.folder, family + ".report")
                run([self.glpsol, "--math", files["mp_mod"], "-d", files["mp_dat"], "-o", report])
                objs["glpsol"] = None
                if os.path.exists(report):
                    with open(report) as f:
                        m = re.search(r"Objective:\s+\S+ = (\S+)", f.read())
                    objs["glpsol"] = float(m.group(1)) if m else None
            c = run([self.tessel, "solve", files["mod"], files["dat"], "--out", "py", "--out-file", files["py"]])
            g = run([self.glpsol, "--check", "--math", files["mp_mod"], "-d", files["mp_dat"]]) if self.glpsol else None
            sizes = self.compare_sizes(inst, files, ok_measure(c), ok_measure(g) if g else None,
                                       ok_measure(d) if d else None)
            first = next(iter(objs.values()))
            agree = all(same(v, first) for v in objs.values())
            failed |= not agree or not sizes.startswith("agree")
            print("%-11s %6d columns  optimum %s  sizes %s" % (
                family, inst.columns, " ".join("%s=%s" % kv for kv in objs.items()) + (
                    "  agree" if agree else "  DIFFER"), sizes))
        return not failed


class ok_measure:
    """A single run viewed as a Measure (for the size comparison)."""

    def __init__(self, r):
        self.ok, self.last = r.code == 0, r


def tessel_result(r):
    try:
        result = json.loads(r.out) if r.code == 0 else {}
    except ValueError:
        return {}
    return result if isinstance(result, dict) else {}


def tessel_objective_of(r):
    return tessel_result(r).get("objective_value")


def tessel_objective(m):
    return tessel_objective_of(m.last) if m.ok else None


def parse_size(text):
    value = float(text)
    if value < 4 or value != int(value):
        raise argparse.ArgumentTypeError("a whole number of columns, at least 4: %r" % text)
    return int(value)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tessel", default=os.path.join(ROOT, "build", "tessel", "tessel_command", "tessel"))
    ap.add_argument("--family", action="append", choices=sorted(set(families.FAMILIES) | set(solve_families.FAMILIES)))
    ap.add_argument("--size", action="append", type=parse_size)
    ap.add_argument("--side", choices=("compile", "solve", "both"), default="both")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--seed", type=int, default=families.DEFAULT_SEED)
    ap.add_argument("--keep")
    ap.add_argument("--check", action="store_true")
    ap.add_argument("--no-glpsol", action="store_true")
    args = ap.parse_args()
    if args.repeat < 1:
        ap.error("--repeat must be at least 1")
    if not os.access(args.tessel, os.X_OK):
        ap.error("no tessel binary at %s (build first, or pass --tessel)" % args.tessel)
    names = args.family or list(families.FAMILIES) + (list(solve_families.FAMILIES) if args.side == "solve" else [])
    global MEASURE
    measure = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(args.tessel)))),
                           "bench", "measure")
    MEASURE = measure if os.access(measure, os.X_OK) else None
    bench = Bench(args)
    # A stopped run still removes its instance folder.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    print("tessel %s; glpsol %s; %d cores, load average %.1f; seed %d; best of %d" % (
        args.tessel, bench.glpsol or "not found (skipped)", os.cpu_count(), os.getloadavg()[0], args.seed,
        args.repeat))
    if not MEASURE:
        print("no %s: peak memory is measured from this driver and starts at its own peak" % measure)
    try:
        if args.check:
            sys.exit(0 if bench.check(names) else 1)
        if args.side in ("compile", "both"):
            for family in names:
                bench.compile_side(family, args.size or COMPILE_SIZES)
        if args.side in ("solve", "both"):
            cases = [(f, s) for f in names for s in (args.size or SOLVE_SIZES.get(f, []))]
            bench.solve_side(cases)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
