#!/usr/bin/python3
"""Soak of the compiled forms, outside the test suite: random models over loops, filters,
parameters (lists, tables, keyed by numbers or texts at one or two levels, in order or shuffled),
index arithmetic, dvar blocks (over texts too), a set of tuples (fields of every kind,
tuple-indexed dvars, filters that pick tuples by a field, conditionals on data), decision
expressions (indexed and scalar, as row sides and terms), objectives that join sums,
single-variable bounds of every shape before the logical rows that read them, rows outside loops
as a generator writes them (an index sometimes out of range), each compiled to its script with
TESSEL_COMPILED_FORMS and TESSEL_FIELD_INDEX both on, both off, and the programs on without the
field lookup; stdout, stderr and the exit code must agree. Models that differ are kept in --keep
for a fixture.

    tests/soak/compiled_forms_soak.py [--tessel BIN] [--models N] [--seed S] [--keep DIR]
"""
import argparse
import os
import random
import subprocess
import tempfile
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
ap.add_argument("--tessel", default=os.path.join(ROOT, "build", "tessel", "tessel_command", "tessel"))
ap.add_argument("--models", type=int, default=2000)
ap.add_argument("--seed", type=int, default=1)
ap.add_argument("--keep", default=os.path.join(tempfile.gettempdir(), "tessel_compiled_soak"))
ARGS = ap.parse_args()
T, N, SEED0 = ARGS.tessel, ARGS.models, ARGS.seed

def gen(seed):
    r = random.Random(seed)
    nI, nJ = r.randint(1, 4), r.randint(1, 3)
    S = ['"a"', '"b"', '"c"'][: r.randint(1, 3)]
    ext = r.random() < 0.5
    m, d = [], []
    def num():
        c = r.random()
        if c < 0.5: return str(r.randint(-3, 6))
        if c < 0.8: return repr(round(r.uniform(-5, 5), r.choice([1, 2, 3])))
        return r.choice(["0", "1", "0.1", "1e-3", "2.5", "-0.0", "1e16", "3."])
    if ext:
        m.append("int nI = ...;"); d.append("nI = %d;" % nI)
    else:
        m.append("int nI = %d;" % nI)
    m.append("int nJ = %d;" % nJ)
    m.append("range I = 1..nI;")
    m.append("range J = 1..nJ;")
    m.append("{string} S = {%s};" % ", ".join(S))
    pv = [num() for _ in range(nI)]
    qv = [[num() for _ in range(nJ)] for _ in range(nI)]
    wv = {s: num() for s in S}
    def par(decl, name, val, kv=None):
        if ext and r.random() < 0.7:
            m.append(decl + " = ...;"); d.append("%s = %s;" % (name, kv if kv and r.random() < 0.5 else val))
        else:
            m.append("%s = %s;" % (decl, val))
    def keyed(pairs):
        # Keyed data in its set's order, or shuffled: loops then meet the entries out of order.
        pairs = list(pairs)
        if r.random() < 0.4: r.shuffle(pairs)
        return "#[" + ", ".join("%s: %s" % kv for kv in pairs) + "]#"
    par("float p[I]", "p", "[" + ", ".join(pv) + "]", keyed((i + 1, v) for i, v in enumerate(pv)))
    par("float q[I][J]", "q", "[" + ", ".join("[" + ", ".join(row) + "]" for row in qv) + "]")
    par("float w[S]", "w", keyed(wv.items()))
    hv = [[num() for _ in S] for _ in S]
    par("float h[S][S]", "h", "[" + ", ".join("[" + ", ".join(row) + "]" for row in hv) + "]",
        keyed((a, keyed(zip(S, row))) for a, row in zip(S, hv)))
    m.append("int k = %d;" % r.randint(0, 3))
    m.append("float f = %s;" % num())
    m.append("dvar float+ x[I];")
    m.append("dvar int+ y[I][J];")
    m.append("dvar boolean z[S];")
    m.append("dvar float+ zz[S][S];")
    m.append("dvar float u;")
    m.append("tuple R { string s; int g; float c; }")
    rows = []
    for _ in range(r.randint(0, 6)):
        rows.append("<%s, %d, %s>" % (r.choice(['"a"', '"b"', '"c"', '"d"']), r.randint(0, 4), num()))
    rows = list(dict.fromkeys(rows))
    if ext and r.random() < 0.5:
        m.append("{R} Rs = ...;"); d.append("Rs = {%s};" % ", ".join(rows))
    else:
        m.append("{R} Rs = {%s};" % ", ".join(rows))
    m.append("dvar float+ v[Rs];")

    def idx(v, n):
        c = r.random()
        if c < 0.94: return v
        if c < 0.96: return v + "+1"
        if c < 0.98: return v + "-1"
        return str(r.randint(0, n + 1))

    def pref(env):
        i = [v for v, t in env if t == "I"]; j = [v for v, t in env if t == "J"]; s = [v for v, t in env if t == "S"]
        opts = ["f", "k", num()]
        if i: opts.append("p[%s]" % idx(r.choice(i), nI))
        if i and j: opts.append("q[%s][%s]" % (idx(r.choice(i), nI), idx(r.choice(j), nJ)))
        if s: opts.append("w[%s]" % r.choice(s))
        if s: opts.append("h[%s][%s]" % (r.choice(s), r.choice(s)))
        if i: opts.append(r.choice(i))
        if j: opts.append("(%s * 2 - 1)" % r.choice(j))
        if i: opts.append("(%s > 2 ? %s : %s)" % (r.choice(i), num(), num()))
        if i: opts.append("maxl(p[%s], %s)" % (r.choice(i), num()))
        rs = [v for v, t in env if t == "R"]
        if rs:
            a = r.choice(rs)
            opts += ["%s.c" % a, "%s.g" % a, "(%s.g > 1 ? %s.c : %s)" % (a, a, num()),
                     "(%s.s == \"a\" ? %s : %s.g)" % (a, num(), a)]
        return r.choice(opts)

    def vref(env):
        i = [v for v, t in env if t == "I"]; j = [v for v, t in env if t == "J"]; s = [v for v, t in env if t == "S"]
        opts = ["u"]
        if i: opts.append("x[%s]" % idx(r.choice(i), nI))
        if i and j: opts.append("y[%s][%s]" % (idx(r.choice(i), nI), idx(r.choice(j), nJ)))
        if s: opts.append("z[%s]" % r.choice(s))
        if s: opts.append("zz[%s][%s]" % (r.choice(s), r.choice(s)))
        if r.random() < 0.1: opts.append("x[%d]" % r.randint(1, nI))
        rs = [v for v, t in env if t == "R"]
        if rs: opts += ["v[%s]" % r.choice(rs)] * 3
        if dexprs and i: opts.append("de[%s]" % idx(r.choice(i), nI))
        if dexprs: opts.append("ds")
        return r.choice(opts)

    def rfilt(env, a):
        i = [v for v, t in env if t == "I"]; s_ = [v for v, t in env if t == "S"]
        opts = ['%s.s == "a"' % a, "%s.g == k" % a, "%s.g == 2 && %s.c > 0" % (a, a), '%s.s != "b"' % a,
                "%s.g == %d" % (a, r.randint(0, 4)), "%s.c == %s" % (a, num()), '%s.s == "z"' % a]
        if i: opts += ["%s.g == %s" % (a, r.choice(i)), "%s == %s.g && %s.s != \"c\"" % (r.choice(i), a, a),
                       "%s.g == %s - 1 || %s.c < 0" % (a, r.choice(i), a)]
        if s_: opts += ["%s.s == %s" % (a, r.choice(s_)), "%s == %s.s && %s.g >= 1" % (r.choice(s_), a, a)]
        return r.choice(opts)

    def filt(env):
        rs = [v for v, t in env if t == "R"]
        if rs and r.random() < 0.8: return rfilt(env, rs[-1])
        vs = [v for v, t in env if t in "IJ"]
        if not vs: return None
        a = r.choice(vs)
        c = r.random()
        if c < 0.3: return "%s != %s" % (a, r.choice(vs))
        if c < 0.5: return "%s <= %d && %s >= 1" % (a, r.randint(1, 3), r.choice(vs))
        if c < 0.65: return "!(%s == %d)" % (a, r.randint(1, 3))
        if c < 0.8 and any(t == "I" for _, t in env):
            iv = r.choice([v for v, t in env if t == "I"]); return "p[%s] >= %s" % (iv, num())
        return "%s == 1 || %s > 2" % (a, r.choice(vs))

    def term(env, depth):
        c = r.random()
        if c < 0.25: return "%s * %s" % (pref(env), vref(env))
        if c < 0.35: return "%s * %s" % (vref(env), pref(env))
        if c < 0.45: return vref(env)
        if c < 0.5: return pref(env)
        if c < 0.55: return "-" + vref(env)
        if c < 0.6: return "%s / %s" % (vref(env), r.choice(["2", "4", "0.5", "3"]))
        if c < 0.65 and depth < 2: return "(" + lin(env, depth + 1) + ")"
        if c < 0.7 and depth < 2: return "%s * (%s)" % (pref(env), lin(env, depth + 1))
        if depth < 2:
            used = {v for v, _ in env}
            var = r.choice([v for v in ["i", "j", "s", "a", "b"] if v not in used] or ["t"])
            dom = r.choice(["I", "J", "S"] + ["I"] * 2 + ["R"] * 2)
            dtext = {"I": "I", "J": "J", "S": "S", "R": "Rs"}[dom]
            if r.random() < 0.2 and dom in "IJ": dtext = "1..%s" % r.choice(["nI", "nJ", "2", "k"])
            env2 = env + [(var, dom)]
            f = filt(env2) if r.random() < (0.7 if dom == "R" else 0.4) else None
            return "sum(%s in %s%s) %s" % (var, dtext, (" : " + f) if f else "", term(env2, depth + 1))
        return vref(env)

    def lin(env, depth=0):
        n = r.randint(1, 3)
        out = term(env, depth)
        for _ in range(n - 1):
            out += r.choice([" + ", " - "]) + term(env, depth)
        return out

    # Decision expressions: a reference stands for the body in parentheses.
    dexprs = False
    if r.random() < 0.4:
        m.append("dexpr float de[i in I] = %s;" % lin([("i", "I")], 1))
        m.append("dexpr float ds = %s;" % lin([], 1))
        dexprs = True
    def bound_row():
        # One column against a number, either way round, in a loop (with dependent ranges and
        # filters at times); tuple-indexed columns stay with the general path.
        c = r.random()
        if c < 0.3:
            env, var = [("i", "I")], "x[%s]" % idx("i", nI)
        elif c < 0.55:
            env, var = [("i", "I"), ("j", "J")], "y[%s][%s]" % (idx("i", nI), idx("j", nJ))
        elif c < 0.7:
            env, var = [("s", "S")], "z[s]"
        elif c < 0.85:
            env, var = [("i", "I")], "u"
        else:
            env, var = [("e", "R")], "v[e]"
        its = ", ".join("%s in %s" % (v, {"I": "I", "J": "J", "S": "S", "R": "Rs"}[t]) for v, t in env)
        if len(env) == 2 and r.random() < 0.3: its = "i in I, j in 1..i"
        f = filt(env) if r.random() < 0.3 else None
        if its.endswith("1..i"): f = "j <= nJ" + (" && " + f if f else "")
        n = r.choice(["0", "1"]) if var.startswith("z") and r.random() < 0.7 else num()
        op = r.choice(["<=", ">=", "==", "<", ">", "<=", ">="])
        row = "%s %s %s" % ((var, op, n) if r.random() < 0.6 else (n, op, var))
        return "  forall(%s%s) %s;" % (its, (" : " + f) if f else "", row)

    def logic_row():
        # Rows whose big-M values and binary checks read the bounds collected before them.
        return r.choice([
            "  forall(i in I) x[i] >= %s => u <= %s;" % (num(), num()),
            "  forall(i in I, j in J) y[i][j] >= 1 => x[i] <= %s;" % num(),
            "  forall(i in I) (x[i] <= %s) || (x[i] >= %s);" % (num(), num()),
            "  forall(s in S) z[s] == 1 => u >= %s;" % num(),
            "  forall(i in I) u >= %s => x[i] <= %s;" % (num(), num()),
            "  forall(e in Rs) v[e] >= 1 => x[1] <= %s;" % num(),
            "  forall(i in I) sum(j in J) (y[i][j] >= 1) <= %d;" % r.randint(0, 2),
        ])

    obj = r.choice(["minimize", "maximize"])
    if r.random() < 0.3:
        # Sums joined at the top: the parts left of the last sum are evaluated as one operand.
        parts = []
        for _ in range(r.randint(2, 4)):
            c = r.random()
            if c < 0.6: parts.append("sum(i in I) %s" % term([("i", "I")], 1))
            elif c < 0.8: parts.append("sum(i in I, j in J) %s" % term([("i", "I"), ("j", "J")], 1))
            else: parts.append(term([], 1))
        expr = parts[0]
        for p_ in parts[1:]:
            expr += r.choice([" + ", " - "]) + p_
        m.append("%s %s;" % (obj, expr))
    else:
        m.append("%s %s;" % (obj, lin([])))
    m.append("subject to {")
    for _ in range(r.randint(1, 7)):
        c = r.random()
        op = r.choice(["<=", ">=", "==", "<="])
        if c < 0.25:
            m.append(bound_row())
        elif c < 0.35:
            m.append(logic_row())
        elif c < 0.75:
            vs = [("i", "I")]
            its = "i in I"
            if r.random() < 0.4:
                vs.append(("j", "J")); its += ", j in J"
            elif r.random() < 0.3:
                vs = [("s", "S")]; its = "s in S"
            elif r.random() < 0.3:
                vs = [("e", "R")]; its = "e in Rs"
            f = filt(vs) if r.random() < 0.3 else None
            lab = "ct%d: " % r.randint(0, 9) if r.random() < 0.3 else ""
            lhs = lin(vs)
            if dexprs and vs[0][1] == "I" and r.random() < 0.5: lhs = r.choice(["de[i]", "ds", "de[i] - ds"])
            m.append("  forall(%s%s) %s%s %s %s;" % (its, (" : " + f) if f else "", lab, lhs, op, r.choice([pref(vs), lin(vs)])))
        elif c < 0.87:
            lab = "r%d: " % r.randint(0, 9) if r.random() < 0.6 else ""
            m.append("  %s%s * x[%d] + %s * x[%d] %s %s;" % (lab, num(), r.randint(0, nI + 1), num(), r.randint(1, nI), op, num()))
        else:
            m.append("  %s %s %s;" % (lin([]), op, num()))
    m.append("  forall(i in I) x[i] <= 10;")
    m.append("  u >= -10;")
    m.append("  u <= 10;")
    m.append("  forall(i in I, j in J) y[i][j] <= 5;")
    logic_lines(seed, m, nI, nJ, num)
    m.append("}")
    return "\n".join(m) + "\n", ("\n".join(d) + "\n") if ext else None

def logic_lines(seed, m, nI, nJ, num_of):
    """Implications and counts of comparisons in loops, from a generator of their own (the rest of
    the model stays as the seed makes it): both sides linear, atoms of boolean columns, strict and
    equal comparisons, loop values and data on the sides, filters, shared truth columns, columns
    fixed at 0 or 1 in front."""
    r = random.Random(seed * 7919 + 17)
    if r.random() < 0.4:
        return
    m.insert(m.index("subject to {") - 1, "dvar boolean b[I];")
    def num():
        return r.choice([str(r.randint(-2, 4)), "0", "1", "2", "0.5", "1.5", "-1"])
    def side(vs):
        i = [v for v, t in vs if t == "I"]; j = [v for v, t in vs if t == "J"]
        opts = [num(), "u"]
        if i: opts += ["x[%s]" % i[0], "b[%s]" % i[0], "2 * x[%s]" % i[0], "x[%s] - 1" % i[0], "p[%s]" % i[0], i[0],
                       "p[%s] * x[%s]" % (i[0], i[0]), "-x[%s]" % i[0], "(x[%s] + b[%s])" % (i[0], i[0]), "x[%s] / 2" % i[0],
                       "sum(t in J) y[%s][t]" % i[0]] + (["x[%s+1]" % i[0]] if r.random() < 0.2 else [])
        if i and j: opts += ["y[%s][%s]" % (i[0], j[0]), "x[%s] + y[%s][%s]" % (i[0], i[0], j[0]), "2 * y[%s][%s]" % (i[0], j[0]),
                             "y[%s][%s] - x[%s]" % (i[0], j[0], i[0]), "q[%s][%s]" % (i[0], j[0]), j[0], "y[%s][%s] * 3" % (i[0], j[0])]
        return r.choice(opts)
    def cmp(vs, ops):
        return "%s %s %s" % (side(vs), r.choice(ops), side(vs))
    def filt(v, n):
        return r.choice(["%s != %d" % (v, r.randint(1, n)), "%s <= %d" % (v, r.randint(1, n)), "p[%s] >= 0" % v if v == "i" else "%s > 1" % v])
    def atom(vs):
        i = [v for v, t in vs if t == "I"]
        opts = ["b[%s] == 1" % i[0], "b[%s] == 0" % i[0], "1 == b[%s]" % i[0], "b[%s] == 1.0" % i[0]] if i else []
        opts += ['z["a"] == 1', "y[%s][1] == 1" % (i[0] if i else 1)]
        return r.choice(opts)
    for _ in range(r.randint(1, 4)):
        two = r.random() < 0.3
        vs = [("i", "I")] + ([("j", "J")] if two else [])
        its = "i in I" + (", j in J" if two else "")
        if r.random() < 0.3:
            its += " : " + filt("i", nI)
        lab = "lc%d: " % r.randint(0, 9) if r.random() < 0.3 else ""
        c = r.random()
        if c < 0.45:
            ant = cmp(vs, [">=", ">", "<=", "<", "==", ">="] + (["!="] if r.random() < 0.2 else []))
            if r.random() < 0.1:
                ant = "x[i] > 0"
            if r.random() < 0.5:
                cons = cmp(vs, ["<=", ">=", "<", ">", "<="] + (["=="] if r.random() < 0.2 else []))
            else:
                cons = atom(vs)
            if r.random() < 0.15:
                # A column fixed at 0 or 1 in front: rows of their own where it is binary.
                ant = r.choice(["b[i] == 0", "0 == b[i]", "b[i] == 1", "1 == b[i]", "y[i][1] == 0", "y[i][1] == 1"])
                if r.random() < 0.7:
                    cons = r.choice(["x[i] <= %s" % num(), "u == 0", "x[i] == 0", "b[i] >= 1", "b[i] <= 0",
                                     'z["a"] >= 1', "y[i][1] <= 0", "y[i][1] >= 1", "u <= %s" % num()])
            c2 = r.random()
            if c2 < 0.15 and not two:
                # Nested loops: the outer loop's value is bound around the inner forall.
                ant, cons = cmp(vs + [("j", "J")], [">=", "<"]), atom(vs)
                m.append("  forall(%s) forall(j in J) %s(%s) => (%s);" % (its, lab, ant.replace("t in J", "s in J"), cons))
            elif c2 < 0.3:
                # Beside a linear row of the same loop.
                m.append("  forall(%s) { x[i] <= 9; %s(%s) => (%s); }" % (its, lab, ant, cons))
            else:
                m.append("  forall(%s) %s(%s) => (%s);" % (its, lab, ant, cons))
        else:
            j = "j" if not two else "t"
            jvs = vs + [(j, "J")]
            f = " : " + filt(j, nJ) if r.random() < 0.3 else ""
            inner = cmp(jvs, [">=", "<=", "==", "<", ">", ">="] + (["!="] if r.random() < 0.2 else []))
            shared = r.random() < 0.25
            if shared:
                inner = "y[i][%s] %s %s" % (j, r.choice([">=", "<", "=="]), r.choice(["1", "2", "0.5"]))
            k = r.choice(["0", "1", "2", "1.5", str(r.randint(0, 3))])
            line = "  forall(%s) %ssum(%s in J%s) (%s) %s %s;" % (its, lab, j, f, inner, r.choice(["<=", ">=", "==", "<", ">"]), k)
            # The same comparisons at the top, before or after: their truth columns are shared.
            top = "  sum(%s in J) (%s) >= 1;" % (j, inner.replace("[i]", "[1]"))
            m.extend(([top, line] if r.random() < 0.5 else [line, top]) if shared else [line])

def run(mod, dat, mode, index):
    args = [T, "solve", mod] + ([dat] if dat else []) + ["--out", "py"]
    env = dict(os.environ, TESSEL_COMPILED_FORMS=mode, TESSEL_FIELD_INDEX=index)
    p = subprocess.run(args, capture_output=True, env=env, timeout=60)
    return p.returncode, p.stdout, p.stderr

def one(seed):
    mt, dt = gen(seed)
    with tempfile.TemporaryDirectory() as tmp:
        mod = os.path.join(tmp, "m.mod")
        with open(mod, "w") as f:
            f.write(mt)
        dat = None
        if dt is not None:
            dat = os.path.join(tmp, "m.dat")
            with open(dat, "w") as f:
                f.write(dt)
        a = run(mod, dat, "1", "1"); b = run(mod, dat, "0", "0"); c = run(mod, dat, "1", "0")
        if a != b or a != c:
            os.makedirs(ARGS.keep, exist_ok=True)
            with open(os.path.join(ARGS.keep, "%d.mod" % seed), "w") as f:
                f.write(mt)
            if dt is not None:
                with open(os.path.join(ARGS.keep, "%d.dat" % seed), "w") as f:
                    f.write(dt)
            return seed, False, a[0]
        return seed, True, a[0]

codes = {}
bad = []
with ThreadPoolExecutor(8) as ex:
    for seed, ok, code in ex.map(one, range(SEED0, SEED0 + N)):
        codes[code] = codes.get(code, 0) + 1
        if not ok: bad.append(seed)
print("models %d, exit codes %s, differing %d %s" % (N, codes, len(bad), bad[:20]))
raise SystemExit(1 if bad else 0)
