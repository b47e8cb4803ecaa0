#!/usr/bin/python3
"""What the re-solves cost on a SciPy whose HiGHS the solve driver lists as faulty. Not a test.

Every bench family is generated at each size, its script written with `tessel solve --out py`,
and the script run by PYTHON (default Debian's /usr/bin/python3) twice: as written (the guard: before
1.15 an LP solves without presolve; a MIP answer is confirmed by a second solve without it) and
without the guard (one presolved solve). Prints linprog's own time for each, the
ratio, and whether the two optima agree.

usage: bench/guard_cost.py [--tessel BINARY] [--python PY] [--family F]... [--size COLUMNS]...
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import families  # noqa: E402

# The script's solve asks the solve driver's table of known faults for the re-solves its SciPy needs.
GUARD = "release_faults('scipy', scipy.__version__)"


def run_script(python, path, timeout):
    code = ("import json, sys\nns = {'results_container': {}}\nexec(compile(open(sys.argv[1]).read(), sys.argv[1], 'exec'), ns)\n"
            "r = ns['results_container']['scipy_output']\n"
            "print(json.dumps({'status': r.get('status'), 'objective': r.get('objective_value'),"
            " 'time': (r.get('stats') or {}).get('time')}, default=str))\n")
    p = subprocess.run([python, "-c", code, path], capture_output=True, text=True, timeout=timeout)
    if p.returncode != 0:
        return {"status": "exit %d" % p.returncode, "objective": None, "time": None}
    return json.loads(p.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tessel", default=os.path.join(bench.ROOT, "build", "tessel", "tessel_command", "tessel"))
    ap.add_argument("--python", default="/usr/bin/python3")
    ap.add_argument("--family", action="append")
    ap.add_argument("--size", action="append")
    ap.add_argument("--seed", type=int, default=families.DEFAULT_SEED)
    ap.add_argument("--timeout", type=float, default=1800)
    args = ap.parse_args()
    names = args.family or list(families.FAMILIES)
    sizes = [bench.parse_size(s) for s in (args.size or ["1e4"])]
    folder = tempfile.mkdtemp(prefix="tessel-guard-")
    print("%-12s %8s | %-10s %9s | %-10s %9s | %6s | %s" % (
        "family", "columns", "guard", "linprog s", "presolve", "linprog s", "ratio", "optima"))
    for name in names:
        for columns in sizes:
            inst = families.FAMILIES[name](columns, args.seed)
            files = bench.write_instance(folder, inst)
            guarded = files["py"]
            p = subprocess.run([args.tessel, "solve", files["mod"], files["dat"], "--out", "py", "--out-file", guarded],
                               capture_output=True, text=True)
            if p.returncode != 0:
                print("%-12s %8d | tessel: %s" % (name, inst.columns, p.stderr.strip()[-120:]))
                continue
            text = open(guarded).read()
            if GUARD not in text:
                print("%-12s %8d | no solve call in the script" % (name, inst.columns))
                continue
            plain = guarded[:-3] + ".presolve.py"
            with open(plain, "w") as f:
                f.write(text.replace(GUARD, "set()"))
            g = run_script(args.python, guarded, args.timeout)
            u = run_script(args.python, plain, args.timeout)
            ratio = "%6.2f" % (g["time"] / u["time"]) if g["time"] and u["time"] else "%6s" % "-"
            if g["objective"] is None or u["objective"] is None:
                agree = "-"
            else:
                agree = "agree" if bench.same(g["objective"], u["objective"]) else "DIFFER %r %r" % (
                    g["objective"], u["objective"])
            print("%-12s %8d | %-10s %9s | %-10s %9s | %s | %s" % (
                name, inst.columns, g["status"], "%.3f" % g["time"] if g["time"] else "-", u["status"],
                "%.3f" % u["time"] if u["time"] else "-", ratio, agree), flush=True)
            for f in (guarded, plain, files["mod"], files["dat"], files["mp_mod"], files["mp_dat"]):
                if os.path.exists(f):
                    os.unlink(f)
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
