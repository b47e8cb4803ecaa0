#!/usr/bin/env python3
"""Random differential test of whole models: draws models with generate.py, judges each with the
oracle and runs it through the built tessel on both back ends; every result is classed and every
failure is printed whole with its seed, then shrunk to a small reproducer.

usage: run.py --tessel BIN [--count N] [--seed S] [--jobs J] [--shrink K] [--save DIR]
              [--solvers highs,gurobi] [--coverage FILE] [--only-seeds a,b,c]
Environment: DIFF_COUNT, DIFF_SEED, DIFF_JOBS, DIFF_SHRINK stand for the flags; TESSEL_PYTHON is the
interpreter of the generated scripts (the Gurobi one runs with its own gurobipy; a model too large for
a size-limited licence runs again with the stand-in of tests/gurobipy_standin)."""
import argparse
import collections
import csv
import json
import multiprocessing
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import generate  # noqa: E402
import oracle  # noqa: E402

STANDIN = os.path.join(os.path.dirname(HERE), "gurobipy_standin")
PASSING = {"agrees", "listed refusal"}
ARGS = None


def load_refusals():
    rows = []
    with open(os.path.join(HERE, "refusals.tsv")) as fh:
        for r in csv.reader((line for line in fh if line.strip() and not line.startswith("#")), delimiter="\t",
                            quoting=csv.QUOTE_NONE):
            backs = {"both": ("highs", "gurobi")}.get(r[1], (r[1],))
            rows.append({"form": r[0], "backs": backs, "template": r[2], "what": r[3], "cites": r[4]})
    return rows


REFUSALS = None


def run_tessel(tessel, mod, dat, solver, timeout=120):
    with tempfile.TemporaryDirectory() as tmp:
        mp = os.path.join(tmp, "m.mod")
        with open(mp, "w") as fh:
            fh.write(mod)
        cmd = [tessel, "solve", mp]
        if dat.strip():
            dp = os.path.join(tmp, "m.dat")
            with open(dp, "w") as fh:
                fh.write(dat)
            cmd.append(dp)
        cmd += ["--solver", solver]
        env = dict(os.environ)
        env.pop("TESSEL_PYTHONPATH", None)
        res = _run(cmd, env, timeout)
        if solver == "gurobi" and res["kind"] in ("script failure", "refusal") and "size-limited" in res["text"]:
            env["TESSEL_PYTHONPATH"] = STANDIN
            res = _run(cmd, env, timeout)
            res["standin"] = True
        return res


def _run(cmd, env, timeout):
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
    except subprocess.TimeoutExpired:
        return {"kind": "timeout", "text": "no answer in %d s" % timeout}
    err = p.stderr.strip()
    if p.returncode == 0:
        try:
            r = json.loads(p.stdout)
        except ValueError:
            return {"kind": "script failure", "text": "output is not JSON: " + p.stdout[-300:]}
        return {"kind": "answer", "status": r.get("status"), "obj": r.get("objective_value"), "text": err[-300:]}
    failed = ("generated script failed" in err or "Traceback" in err or "killed by signal" in err
              or p.returncode < 0)
    if "solver cannot run" in err:
        return {"kind": "no solver", "text": err[-300:]}
    return {"kind": "script failure" if failed else "refusal", "text": err[-600:]}


def close(a, b, mip=False, span=None):
    """Whether the answer a meets the oracle's b; span: the oracle's objectives with a strict
    comparison closed and with the largest margin the back ends promise, a may lie between them."""
    lo, hi = span if span else (b, b)
    tol = 1e-6 * max(1.0, abs(a), abs(lo), abs(hi))
    if mip:
        # both solvers stop a MIP at a relative gap of 1e-4 by default and call it optimal
        tol = max(tol, 1e-4 * max(abs(a), abs(lo), abs(hi)))
    return lo - tol <= a <= hi + tol


def line_of(text, mark):
    """The number of the first line of text that holds mark."""
    if not mark:
        return None
    at = text.find(mark)
    return None if at < 0 else text.count("\n", 0, at) + 1


def message(text):
    """The refusal's whole message: the last line the command wrote, without its prefix."""
    lines = [line for line in text.strip().splitlines() if line.strip()]
    last = lines[-1].strip() if lines else ""
    return last[len("Error during solve/export: "):] if last.startswith("Error during solve/export: ") else last


def listed(text, solver, mod, dat, expect):
    """Whether the refusal is the whole message owed for a form the model holds, at its line."""
    msg = message(text)
    for e in expect:
        line, dline = line_of(mod, e.get("mark")), line_of(dat, e.get("dmark"))
        for row in REFUSALS:
            if row["form"] != e["form"] or solver not in row["backs"]:
                continue
            rx = row["template"]
            for key, val in (("<line>", line), ("<dline>", dline), ("<name>", e.get("name"))):
                if key in rx:
                    if val is None:
                        rx = None
                        break
                    rx = rx.replace(key, re.escape(str(val)))
            if rx is not None and re.fullmatch(rx, msg):
                return True
    return False


def classify(v, r, solver, mod, dat, expect):
    """The class of one back end's result r against the oracle's verdict v."""
    if r["kind"] == "no solver":
        return "no solver"
    if r["kind"] in ("script failure", "timeout"):
        return "script failure"
    if r["kind"] == "refusal":
        return "listed refusal" if listed(r["text"], solver, mod, dat, expect) else "unlisted refusal"
    if v.status == "UNSURE":
        return "agrees"     # judged against the other back end only
    if v.status == "REFUSED":
        return "wrong status"
    if r["status"] != v.status:
        return "wrong status"
    if v.status == "OPTIMAL":
        if r["obj"] is None or not close(float(r["obj"]), v.obj, v.mip, v.span):
            return "wrong optimum"
    return "agrees"


def signature(cls, r):
    """The class and the shape of the message, with names and numbers taken out."""
    if r["kind"] == "answer":
        return "%s: %s" % (cls, r["status"])
    lines = [l for l in r["text"].strip().splitlines() if l.strip()]
    text = lines[-1] if lines else ""
    text = re.sub(r"Line \d+", "Line N", text.replace("Error during solve/export: ", ""))
    text = re.sub(r"'[^']*'", "'_'", text)
    text = re.sub(r"\b[A-Za-z_]*\d+\b", "_", text)
    return "%s: %s" % (cls, text[:90])


def describe(r):
    if r["kind"] == "answer":
        return "%s %s" % (r["status"], r["obj"])
    return "%s: %s" % (r["kind"], r["text"].strip().splitlines()[-1] if r["text"].strip() else "")


def owed(v, expect):
    """The refusals owed: the generator's, and a missing datum the oracle finds."""
    if v.status == "REFUSED" and v.why.startswith("no data for "):
        return list(expect) + [{"form": "data: a declared name without data", "name": v.why[len("no data for "):]}]
    return list(expect)


def judge_one(seed, mod=None, dat=None, forms=None, expect=()):
    if mod is None:
        mod, dat, forms, expect = generate.generate(seed)
    v = oracle.judge(mod, dat)
    forms = dict(forms)
    exp = owed(v, expect)
    out = {"seed": seed, "mod": mod, "dat": dat, "forms": dict(forms), "expect": list(expect), "verdict": repr(v),
           "unsure": v.status == "UNSURE", "classes": {}, "results": {}, "reached": {}}
    got = {}
    for s in ARGS.solvers:
        r = run_tessel(ARGS.tessel, mod, dat, s)
        got[s] = r
        out["results"][s] = describe(r)
        out["classes"][s] = classify(v, r, s, mod, dat, exp)
        out["reached"][s] = r["kind"] not in ("refusal", "no solver")
        out.setdefault("sigs", {})[s] = signature(out["classes"][s], r)
    if v.status == "UNSURE" and len(got) == 2:
        a, b = got.values()
        if a["kind"] == b["kind"] == "answer":
            same = a["status"] == b["status"] and (a["status"] != "OPTIMAL" or close(float(a["obj"] or 0), float(b["obj"] or 0), True))
            if not same:
                for s in got:
                    out["classes"][s] = "back ends disagree"
                    out["sigs"][s] = "back ends disagree"
    return out


def failing(out):
    return {s: c for s, c in out["classes"].items() if c not in PASSING and c not in ("no solver", "open fault")}


# Faults that are known and not yet mended: seed, back end and class (open_faults.tsv). They are
# printed as OPEN on every run but do not fail it; a listed seed that passes is printed too, so
# that its row is removed.
def open_faults():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "open_faults.tsv")
    rows = set()
    if os.path.exists(path):
        for line in open(path):
            if line.strip() and not line.startswith("#"):
                seed, solver, cls = line.rstrip("\n").split("\t")[:3]
                rows.add((int(seed), solver, cls))
    return rows


# ---------------------------------------------------------------- shrinking
FRAME = re.compile(r"^\s*(subject( to)?\s*\{?|to \{|constraints \{|\}|/\*.*\*/)\s*$")


def still_fails(mod_lines, dat_lines, solver, cls, forms, expect, sig=None, status=None):
    mod = "\n".join(mod_lines) + "\n"
    dat = "\n".join(dat_lines) + ("\n" if dat_lines else "")
    v = oracle.judge(mod, dat)
    if status is not None:
        # a smaller model that fails for another reason is another fault: the oracle's verdict stays
        # where it is the substance of the failure, and bad data is not brought in by removing lines
        if cls in ("wrong optimum", "wrong status") and v.status != status:
            return False
        if status != "REFUSED" and v.status == "REFUSED":
            return False
    if cls not in ("script failure", "back ends disagree") and v.status == "UNSURE":
        return False
    if cls == "wrong status" and v.status == "REFUSED" and "undeclared" in v.why:
        return False
    if v.status == "REFUSED" and ("undeclared" in v.why or "not found" in v.why):
        return False
    if cls == "back ends disagree":
        out = judge_one(0, mod, dat, forms, expect)
        return out["classes"].get(solver) == cls
    r = run_tessel(ARGS.tessel, mod, dat, solver)
    c = classify(v, r, solver, mod, dat, owed(v, expect))
    return c == cls and (sig is None or signature(c, r) == sig)


def shrink(out, solver):
    cls = out["classes"][solver]
    forms = out["forms"]
    expect = out["expect"]
    mod = out["mod"].rstrip("\n").split("\n")
    dat = [d for d in out["dat"].rstrip("\n").split("\n") if d]
    items = [("m", i) for i, line in enumerate(mod) if not FRAME.match(line)] + [("d", i) for i in range(len(dat))]
    keep = set(items)

    def build(ks):
        m = [line for i, line in enumerate(mod) if ("m", i) in ks or FRAME.match(line)]
        d = [line for i, line in enumerate(dat) if ("d", i) in ks]
        return m, d

    n = 2
    while len(keep) >= 1:
        cur = sorted(keep)
        chunk = max(1, len(cur) // n)
        removed = False
        for start in range(0, len(cur), chunk):
            trial = keep - set(cur[start:start + chunk])
            m, d = build(trial)
            if still_fails(m, d, solver, cls, forms, expect, out["sigs"][solver], out["verdict"].split()[0].rstrip("~")):
                keep = trial
                removed = True
                break
        if removed:
            n = max(2, n - 1)
            continue
        if chunk == 1:
            break
        n = min(len(cur), n * 2)
    m, d = build(keep)
    # then terms: drop the pieces of a line's sums one at a time
    changed = True
    while changed:
        changed = False
        for i, line in enumerate(m):
            pieces = split_terms(line)
            for j in range(1, len(pieces)):
                trial = pieces[:j] + pieces[j + 1:]
                text = "".join(trial)
                if line.rstrip().endswith(";") and not text.rstrip().endswith(";"):
                    text = text.rstrip() + ";"
                cand = m[:i] + [text] + m[i + 1:]
                if still_fails(cand, d, solver, cls, forms, expect, out["sigs"][solver], out["verdict"].split()[0].rstrip("~")):
                    m = cand
                    changed = True
                    break
            if changed:
                break
    return "\n".join(m) + "\n", "\n".join(d) + ("\n" if d else "")


def split_terms(line):
    """The line cut before each ' + ' outside brackets (the first piece holds what comes before)."""
    pieces, depth, start, i = [], 0, 0, 0
    while i < len(line):
        ch = line[i]
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif depth == 0 and line.startswith(" + ", i):
            pieces.append(line[start:i])
            start = i
            i += 3
            continue
        i += 1
    pieces.append(line[start:])
    return pieces


def shrink_job(job):
    out, solver = job
    try:
        m, d = shrink(out, solver)
    except Exception as e:  # a shrink that fails leaves the whole model
        return out, solver, out["mod"], out["dat"], "shrink failed: %s" % e
    return out, solver, m, d, ""


def write_index(folder, seeds):
    rows = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".mod"):
            with open(os.path.join(folder, name)) as fh:
                head = [fh.readline()[3:].strip(), fh.readline()[3:].strip()]
            rows.append("| %s | %s | %s |" % (name, head[0].replace("|", "\\|")[:260], head[1].replace("|", "\\|")[:120]))
    with open(os.path.join(folder, "README.md"), "w") as fh:
        fh.write("# Shrunk failures of the random differential test\n\n"
                 "Written by `run.py --save` (seeds %d..%d): one shrunk model (and its data) per back end and kind of "
                 "failure. The first line of each model says what the back end gave, the second the oracle's answer.\n\n"
                 "| file | back end result | oracle |\n|---|---|---|\n" % (seeds[0], seeds[-1]) + "\n".join(rows) + "\n")


def init(args):
    global ARGS, REFUSALS
    ARGS = args
    REFUSALS = load_refusals()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tessel", required=True)
    ap.add_argument("--count", type=int, default=int(os.environ.get("DIFF_COUNT", "400")))
    ap.add_argument("--seed", type=int, default=int(os.environ.get("DIFF_SEED", "501")))
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("DIFF_JOBS", str(min(8, os.cpu_count() or 2)))))
    ap.add_argument("--shrink", type=int, default=int(os.environ.get("DIFF_SHRINK", "1")))
    ap.add_argument("--save", default=os.environ.get("DIFF_SAVE"))
    ap.add_argument("--solvers", default="highs,gurobi")
    ap.add_argument("--coverage")
    ap.add_argument("--only-seeds")
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--summary", help="write the class of every result as JSON")
    args = ap.parse_args()
    args.solvers = args.solvers.split(",")
    args.tessel = os.path.abspath(args.tessel)
    seeds = [int(x) for x in args.only_seeds.split(",")] if args.only_seeds else list(range(args.seed, args.seed + args.count))
    t0 = time.time()
    if not os.environ.get("TESSEL_PYTHON"):
        print("note: TESSEL_PYTHON is not set; the generated scripts run with tessel's default interpreter")
    init(args)
    with multiprocessing.Pool(args.jobs, initializer=init, initargs=(args,)) as pool:
        outs = pool.map(judge_one, seeds, chunksize=1)
        listed = open_faults()
        for o in outs:
            for sv, c in failing(o).items():
                if (o["seed"], sv, c) in listed:
                    print("OPEN seed %d: %s: %s (%s), listed in open_faults.tsv" % (o["seed"], sv, c, o["results"][sv]))
                    o["classes"][sv] = "open fault"
            for (seed, sv, c) in listed:
                if seed == o["seed"] and sv in o["classes"] and o["classes"][sv] != "open fault":
                    print("note: seed %d on %s is listed in open_faults.tsv but now gives %s" % (seed, sv, o["classes"][sv]))
        fails = [o for o in outs if failing(o)]
        table = collections.Counter()
        verdicts = collections.Counter(o["verdict"].split()[0] for o in outs)
        for o in outs:
            for s, c in o["classes"].items():
                table[(s, c)] += 1
        print("models: %d (seeds %d..%d), oracle verdicts: %s" % (len(outs), seeds[0], seeds[-1], dict(verdicts)))
        for s in args.solvers:
            print("  %-7s %s" % (s, ", ".join("%s %d" % (c, n) for (s2, c), n in sorted(table.items()) if s2 == s)))
            if table[(s, "no solver")]:
                print("  note: %d models could not run on %s (its solver package is missing)" % (table[(s, "no solver")], s))
        for s in args.solvers:
            n = sum(1 for o in outs if o["reached"].get(s))
            print("  reached the solver on %s: %d of %d models (%.1f%%)" % (s, n, len(outs), 100.0 * n / max(1, len(outs))))
        unsure = [o for o in outs if o["unsure"]]
        why = collections.Counter(re.sub(r"\d+", "N", o["verdict"].split("(", 1)[-1])[:70] for o in unsure)
        print("  oracle unsure: %d of %d models (%.1f%%)%s" % (len(unsure), len(outs), 100.0 * len(unsure) / max(1, len(outs)),
                                                            "".join("\n    %4d %s" % (n, w) for w, n in why.most_common())))
        for o in fails:
            print("\n==== FAIL seed %d: %s" % (o["seed"], ", ".join("%s: %s (%s)" % (s, c, o["results"][s]) for s, c in failing(o).items())))
            print("oracle: %s" % o["verdict"])
            if not args.quiet:
                print("---- model (seed %d)\n%s---- data\n%s----" % (o["seed"], o["mod"], o["dat"]))
        # shrink the first failures of each class and back end
        jobs = []
        seen = collections.Counter()
        for o in fails:
            for s, c in failing(o).items():
                if seen[(s, o["sigs"][s])] < args.shrink:
                    seen[(s, o["sigs"][s])] += 1
                    jobs.append((o, s))
        print("\nfailing results by back end and kind:")
        kinds = collections.Counter((s, o["sigs"][s]) for o in fails for s in failing(o))
        for (s, sig), n in sorted(kinds.items(), key=lambda x: -x[1]):
            print("  %4d  %-6s %s" % (n, s, sig))
        for o, s, m, d, note in pool.imap(shrink_job, jobs):
            c = o["classes"][s]
            print("\n==== SHRUNK seed %d, %s on %s %s\n---- model\n%s---- data\n%s----" % (o["seed"], c, s, note, m, d))
            if args.save:
                os.makedirs(args.save, exist_ok=True)
                stem = os.path.join(args.save, "%s_%s_seed%d" % (c.replace(" ", "_"), s, o["seed"]))
                now = describe(run_tessel(ARGS.tessel, m, d, s)).replace("\n", " ")
                with open(stem + ".mod", "w") as fh:
                    fh.write("// %s on %s: %s\n// oracle: %s\n" % (c, s, now[:300], oracle.judge(m, d)) + m)
                if d.strip():
                    with open(stem + ".dat", "w") as fh:
                        fh.write(d)
    if args.save and os.path.isdir(args.save):
        write_index(args.save, seeds)
    if args.summary:
        with open(args.summary, "w") as fh:
            json.dump({str(o["seed"]): o["classes"] for o in outs}, fh, indent=0, sort_keys=True)
    if args.coverage:
        cov = collections.Counter()
        for o in outs:
            for f in o["forms"]:
                cov[f] += 1
        with open(args.coverage, "w") as fh:
            for f, n in sorted(cov.items()):
                fh.write("%s\t%d\n" % (f, n))
    nf = sum(len(failing(o)) for o in fails)
    print("\n%d models in %.0f s; %d failing results in %d models" % (len(outs), time.time() - t0, nf, len(fails)))
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
