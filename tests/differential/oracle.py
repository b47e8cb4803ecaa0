#!/usr/bin/env python3
"""The oracle: grounds a model with ground.py and solves the ground model with MiniZinc/Gecode
(bounded integer and boolean models), glpsol (LP and MIP; a MIP's optimum is re-solved as an exact
LP with its integer columns fixed) or enumeration (tiny domains).
usage: oracle.py MODEL [DATA] [--via mzn|lp|enum|all]"""
import itertools
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
from fractions import Fraction

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ground as G  # noqa: E402
from ground import Lin, Refused, Unsure  # noqa: E402

# A strict comparison of continuous terms has no closed form: the back ends promise to meet it with a
# margin of at most MARGIN times the row's largest coefficient or constant. The oracle solves the
# model twice, with a margin a hundred times smaller, or LEAST_MARGIN where that is less (next to the supremum: closing the comparison
# would admit points the comparison rules out) and with that largest margin (no point that the back
# ends may drop is kept): their answer lies between the two.
MARGIN = Fraction(1, 10**5)
FINE = Fraction(1, 100)
LEAST_MARGIN = Fraction(1, 10**8)
# The widest gap the back ends keep beside a flag where the bounds leave the side room.
FLAG_GAP_CAP = Fraction(1, 10**4)
ENUM_LIMIT = 4000


class Verdict:
    def __init__(self, status, obj=None, why="", via=""):
        self.status = status   # OPTIMAL INFEASIBLE UNBOUNDED REFUSED UNSURE
        self.obj = obj
        self.why = why
        self.via = via
        self.approx = False   # the answer rests on a strict comparison of continuous terms
        self.span = None      # then the objectives with the comparison closed and with the largest margin
        self.mip = False      # the back ends solve it as a MIP (whole columns, or logic made of binaries)

    def __repr__(self):
        s = self.status + ("" if self.obj is None else " %.10g" % self.obj) + ("~" if self.approx else "")
        return s + (" (%s)" % self.why if self.why else "") + (" [%s]" % self.via if self.via else "")


def lcm_den(fracs):
    d = 1
    for f in fracs:
        d = d * f.denominator // math.gcd(d, f.denominator)
    return d


# ------------------------------------------------------------ bounds
class Model:
    def __init__(self, g):
        self.g = g
        self.lb = {v: a[1] for v, a in g.vars.items()}
        self.ub = {v: a[2] for v, a in g.vars.items()}
        self.kind = {v: a[0] for v, a in g.vars.items()}
        self.approx = False
        self.margin = FINE    # the share of MARGIN that strict comparisons of continuous terms keep
        for f in g.cons:
            if f[0] == "cmp" and len(f[2].c) == 1:
                self.tighten(f[1], f[2])
        for v in self.kind:
            if self.kind[v] in ("int", "bool"):
                if self.lb[v] is not None:
                    self.lb[v] = Fraction(math.ceil(self.lb[v]))
                if self.ub[v] is not None:
                    self.ub[v] = Fraction(math.floor(self.ub[v]))
        for a, kind, payload in g.defs:
            if kind in ("min", "max"):
                bs = [self.bounds(e) for e in payload]
                lo = [b[0] for b in bs]
                hi = [b[1] for b in bs]
                pick = min if kind == "min" else max
                self.lb[a] = None if None in lo else pick(lo)
                self.ub[a] = None if None in hi else pick(hi)
                if all(self.integral(e)[0] and self.integral(e)[1] == 1 for e in payload):
                    self.kind[a] = "int"

    def tighten(self, op, e):
        (v, a), = e.c.items()
        t = -e.k / a
        if a < 0:
            op = {"<=": ">=", ">=": "<=", "<": ">", ">": "<", "==": "==", "!=": "!="}[op]
        if op in ("<=", "<", "=="):
            if op == "<" and self.kind[v] in ("int", "bool"):
                t = Fraction(math.ceil(t) - 1)
            if self.ub[v] is None or t < self.ub[v]:
                self.ub[v] = t
        if op in (">=", ">", "=="):
            t2 = -e.k / a
            if op == ">" and self.kind[v] in ("int", "bool"):
                t2 = Fraction(math.floor(t2) + 1)
            if self.lb[v] is None or t2 > self.lb[v]:
                self.lb[v] = t2

    def bounds(self, e):
        lo = hi = e.k
        for v, a in e.c.items():
            l, u = self.lb[v], self.ub[v]
            if a < 0:
                l, u = u, l
            lo = None if lo is None or l is None else lo + a * l
            hi = None if hi is None or u is None else hi + a * u
        return lo, hi

    def integral(self, e):
        """(all columns whole?, the scale that makes the coefficients and the constant whole)"""
        s = lcm_den(list(e.c.values()) + [e.k])
        return all(self.kind[v] in ("int", "bool") for v in e.c), s


# ------------------------------------------------------------ evaluation (enumeration)
def eval_lin(e, val):
    return e.k + sum(a * val[v] for v, a in e.c.items())


def eval_f(f, val):
    k = f[0]
    if k == "const":
        return f[1]
    if k == "not":
        return not eval_f(f[1], val)
    if k == "and":
        return eval_f(f[1], val) and eval_f(f[2], val)
    if k == "or":
        return eval_f(f[1], val) or eval_f(f[2], val)
    x = eval_lin(f[2], val)
    return {"==": x == 0, "!=": x != 0, "<=": x <= 0, ">=": x >= 0, "<": x < 0, ">": x > 0}[f[1]]


def by_enumeration(m):
    g = m.g
    dec = [v for v in g.vars if not v.startswith("_a")]
    doms = []
    size = 1
    for v in dec:
        if m.kind[v] == "float" or m.lb[v] is None or m.ub[v] is None:
            return None
        lo, hi = int(m.lb[v]), int(m.ub[v])
        if hi < lo:
            return Verdict("INFEASIBLE", via="enum")
        doms.append(range(lo, hi + 1))
        size *= hi - lo + 1
        if size > ENUM_LIMIT:
            return None
    best = None
    for combo in itertools.product(*doms):
        val = dict(zip(dec, (Fraction(c) for c in combo)))
        for a, kind, payload in g.defs:
            if kind == "ind":
                val[a] = Fraction(int(eval_f(payload, val)))
            else:
                xs = [eval_lin(e, val) for e in payload]
                val[a] = min(xs) if kind == "min" else max(xs)
        if all(eval_f(f, val) for f in g.cons):
            o = eval_lin(g.obj, val)
            if best is None or (o < best if g.sense == "minimize" else o > best):
                best = o
    if best is None:
        return Verdict("INFEASIBLE", via="enum")
    return Verdict("OPTIMAL", float(best), via="enum")


# ------------------------------------------------------------ MiniZinc
def mzn_ok(m):
    for v in m.kind:
        if m.kind[v] == "float" or m.lb[v] is None or m.ub[v] is None:
            return False
        if abs(m.lb[v]) > 10**6 or abs(m.ub[v]) > 10**6:
            return False
    return True


def by_minizinc(m, timeout=60):
    g = m.g
    names = {v: "v%d" % i for i, v in enumerate(g.vars)}

    def lin_text(e, s):
        terms = ["(%d)*%s" % (int(a * s), names[v]) for v, a in e.c.items()]
        terms.append("(%d)" % int(e.k * s))
        return " + ".join(terms)

    def ftext(f):
        k = f[0]
        if k == "const":
            return "true" if f[1] else "false"
        if k == "not":
            return "not (%s)" % ftext(f[1])
        if k in ("and", "or"):
            return "(%s) %s (%s)" % (ftext(f[1]), "/\\" if k == "and" else "\\/", ftext(f[2]))
        op, e = f[1], f[2]
        s = lcm_den(list(e.c.values()) + [e.k])
        return "%s %s 0" % (lin_text(e, s), {"==": "="}.get(op, op))

    out = []
    for v in g.vars:
        out.append("var %d..%d: %s;" % (m.lb[v], m.ub[v], names[v]))
    for a, kind, payload in g.defs:
        if kind == "ind":
            out.append("constraint (%s = 1) <-> (%s);" % (names[a], ftext(payload)))
        else:
            args = ", ".join("(%s)" % lin_text(e, 1) for e in payload)
            if any(lcm_den(list(e.c.values()) + [e.k]) != 1 for e in payload):
                return None
            out.append("constraint %s = %s([%s]);" % (names[a], kind, args))
    for f in g.cons:
        out.append("constraint %s;" % ftext(f))
    d = lcm_den(list(g.obj.c.values()) + [g.obj.k])
    if g.obj.c:
        out.append("var int: OBJ = %s;" % lin_text(g.obj, d))
        out.append("solve %s OBJ;" % g.sense)
        out.append('output ["OBJ=", show(OBJ), "\\n"];')
    else:
        out.append("solve satisfy;")
        out.append('output ["OBJ=0\\n"];')
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "m.mzn")
        with open(path, "w") as fh:
            fh.write("\n".join(out) + "\n")
        try:
            p = subprocess.run(["minizinc", "--solver", "gecode", "--time-limit", str(timeout * 1000), path],
                               capture_output=True, text=True, timeout=timeout + 30)
        except subprocess.TimeoutExpired:
            return None
    txt = p.stdout
    if "=====UNSATISFIABLE=====" in txt:
        return Verdict("INFEASIBLE", via="minizinc")
    objs = re.findall(r"OBJ=(-?\d+)", txt)
    complete = "==========" in txt or (not g.obj.c and "----------" in txt)
    if objs and complete:
        val = Fraction(int(objs[-1]), d) if g.obj.c else g.obj.k
        return Verdict("OPTIMAL", float(val), via="minizinc")
    return None


# ------------------------------------------------------------ glpsol
class LPWriter:
    def __init__(self, m):
        self.m = m
        self.rows = []       # (Lin, op) meaning Lin op 0, op in <= >= ==
        self.binaries = []
        self.free = []       # (truth column, e, step) of "e <= 0" over columns without bounds
        self.branch = {}     # the value each such truth column is held at in this solve

    def newbin(self):
        a = self.m.g.new_aux("bool", Fraction(0), Fraction(1))
        self.m.kind[a] = "bool"
        self.m.lb[a], self.m.ub[a] = Fraction(0), Fraction(1)
        return Lin.var(a)

    def row(self, e, op):
        self.rows.append((e, op))

    def step(self, e, side=None):
        """The least amount by which e must pass 0 to be "e > 0": the step of its lattice over
        whole columns, else the share of the largest margin that the back ends may take. side:
        e's bounds where a flag's big-M holds it; beside a flag the back ends keep the gap past
        what the flag's M times the integrality tolerance hides (plus ten times the feasibility
        tolerance), up to FLAG_GAP_CAP."""
        whole, s = self.m.integral(e)
        if whole:
            return Fraction(1, s)
        self.m.approx = True
        m = self.m.margin * MARGIN * max([abs(a) for a in e.c.values()] + [abs(e.k)])
        if side is not None and self.m.margin >= 1:
            lo, hi = side
            big_m = (hi - lo) + max(abs(lo), abs(hi)) + 1
            m = max(m, min(FLAG_GAP_CAP, big_m * Fraction(1, 10**6) + Fraction(1, 10**6)))
        # The Gurobi back end holds its rows to 1e-9 and keeps margins down to LEAST_MARGIN.
        return min(m, LEAST_MARGIN) if self.m.margin < 1 else m

    def ind(self, f):
        k = f[0]
        if k == "const":
            return Lin(k=int(f[1]))
        if k == "not":
            return Lin(k=1).add(self.ind(f[1]), -1)
        if k in ("and", "or"):
            a, b = self.ind(f[1]), self.ind(f[2])
            d = self.newbin()
            if k == "and":
                self.row(d.add(a, -1), "<=")
                self.row(d.add(b, -1), "<=")
                self.row(d.add(a, -1).add(b, -1).add(Lin(k=1)), ">=")
            else:
                self.row(d.add(a, -1), ">=")
                self.row(d.add(b, -1), ">=")
                self.row(d.add(a, -1).add(b, -1), "<=")
            return d
        op, e = f[1], f[2]
        if op == ">=":
            return self.ind(("cmp", "<=", e.scale(-1)))
        if op == ">":
            return self.ind(("cmp", "<", e.scale(-1)))
        if op == "<":
            return self.ind(("cmp", "<=", e.add(Lin(k=self.step(e)))))
        if op == "==":
            return self.ind(("and", ("cmp", "<=", e), ("cmp", ">=", e)))
        if op == "!=":
            return self.ind(("not", ("cmp", "==", e)))
        lo, hi = self.m.bounds(e)
        if lo is None or hi is None or max(abs(lo), abs(hi)) > HUGE_M:
            # no big M holds it (or one so large that the floating searches lose the side: an M of
            # 4e12 over 2e6 * y kept y near 0): each value of its truth column is solved on its own
            d = self.newbin()
            self.free.append((next(iter(d.c)), e, self.step(e)))
            return d
        if hi <= 0:
            return Lin(k=1)
        st = self.step(e, (lo, hi))
        if lo > 0:
            return Lin(k=0)
        d = self.newbin()
        self.row(e.add(d.scale(hi)).add(Lin(k=-hi)), "<=")              # d = 1: e <= 0
        self.row(e.add(d.scale(-(lo - st))).add(Lin(k=-st)), ">=")      # d = 0: e >= step
        return d

    def top(self, f):
        k = f[0]
        if k == "and":
            self.top(f[1])
            self.top(f[2])
            return
        if k == "cmp" and f[1] in ("<=", ">=", "=="):
            self.row(f[2], f[1])
            return
        if k == "cmp" and f[1] in ("<", ">"):
            e = f[2] if f[1] == "<" else f[2].scale(-1)
            self.row(e.add(Lin(k=self.step(e))), "<=")
            return
        self.row(self.ind(f).add(Lin(k=-1)), "==")

    def build(self):
        g = self.m.g
        for a, kind, payload in list(g.defs):
            if kind == "ind":
                self.row(Lin.var(a).add(self.ind(payload), -1), "==")
                continue
            bs = [self.m.bounds(e) for e in payload]
            if any(b[0] is None or b[1] is None for b in bs):
                raise Unsure("min or max over an unbounded column")
            mv = Lin.var(a)
            zs = []
            for e, (lo, hi) in zip(payload, bs):
                z = self.newbin()
                zs.append(z)
                if kind == "min":
                    self.row(mv.add(e, -1), "<=")
                    big = hi - self.m.lb[a]
                    self.row(mv.add(e, -1).add(z.scale(-big)).add(Lin(k=big)), ">=")
                else:
                    self.row(mv.add(e, -1), ">=")
                    big = self.m.ub[a] - lo
                    self.row(mv.add(e, -1).add(z.scale(big)).add(Lin(k=-big)), "<=")
            tot = Lin(k=-1)
            for z in zs:
                tot = tot.add(z)
            self.row(tot, "==")
        for f in g.cons:
            self.top(f)

    def text(self, obj_scale, fixed=None, zero_obj=False, whole_rows=True, box=None):
        """The LP file; whole_rows scales each row to whole coefficients (exact, but the scale of a
        row with a 1e-3 gap and a big-M can pass 1e9, where glpsol's floating search goes wrong).
        box: bounds (lo, hi) of whole columns that narrow theirs, for the relaxation alone."""
        g = self.m.g
        names = {v: "v%d" % i for i, v in enumerate(g.vars)}

        def num(x):
            return "%d" % x if whole_rows else repr(float(x))

        def terms(e, s):
            out = []
            for v, a in e.c.items():
                c = int(a * s) if whole_rows else a
                out.append(("- %s %s" if c < 0 else "+ %s %s") % (num(abs(c)), names[v]))
            return " ".join(out) if out else "+ 0 %s" % names[next(iter(g.vars))]

        lines = ["Minimize" if g.sense == "minimize" else "Maximize"]
        # every column in the objective, in order, so that the solver numbers them as we do
        oc = {} if zero_obj else {v: a * obj_scale for v, a in g.obj.c.items()}
        lines.append(" obj: " + " ".join(("- %d %s" if oc.get(v, 0) < 0 else "+ %d %s") % (abs(int(oc.get(v, 0))), n)
                                        for v, n in names.items()))
        lines.append("Subject To")
        rows = list(self.rows)
        for a, e, st in self.free:
            # held at 1: e <= 0; at 0: e >= step
            rows.append((e, "<=") if self.branch[a] else (e.add(Lin(k=-st)), ">="))
        for i, (e, op) in enumerate(rows):
            if not e.c:
                if not {"<=": e.k <= 0, ">=": e.k >= 0, "==": e.k == 0}[op]:
                    return None
                continue
            s = lcm_den(list(e.c.values()) + [e.k]) if whole_rows else 1
            rhs = int(-e.k * s) if whole_rows else -e.k
            lines.append(" r%d: %s %s %s" % (i, terms(e, s), {"==": "="}.get(op, op), num(rhs)))
        if lines[-1] == "Subject To":
            lines.append(" r_none: + 0 %s >= 0" % names[next(iter(g.vars))])   # the format wants a row
        lines.append("Bounds")
        for v in g.vars:
            lo, hi = self.m.lb[v], self.m.ub[v]
            if fixed is not None and v in fixed:
                lo = hi = fixed[v]
            if v in self.branch:
                lo = hi = Fraction(self.branch[v])
            if box is not None and v in box:
                blo, bhi = box[v]
                lo = blo if lo is None or (blo is not None and blo > lo) else lo
                hi = bhi if hi is None or (bhi is not None and bhi < hi) else hi
            if lo is not None and hi is not None and lo > hi:
                return None
            def fr(x, up):
                # A bound that no double holds is written outward by 1e-9 of it: the rows that
                # implied it still hold the column. As the nearest double, 5/1000000.75 on both
                # sides made its row infeasible, and glpsol's exact simplex still refused a band
                # of 1e-16 around it.
                if x.denominator == 1:
                    return str(x.numerator)
                f = float(x)
                if Fraction(f) != x:
                    f += (1.0 if up else -1.0) * max(1e-9 * abs(f), 1e-12)
                return repr(f)
            if lo is None and hi is None:
                lines.append(" %s free" % names[v])
            else:
                lines.append(" %s <= %s <= %s" % ("-inf" if lo is None else fr(lo, False), names[v],
                                                  "+inf" if hi is None else fr(hi, True)))
        ints = [names[v] for v in g.vars if self.m.kind[v] in ("int", "bool")]
        if ints and fixed is None and box is None:
            lines.append("General")
            lines.extend(" " + n for n in ints)
        lines.append("End")
        return "\n".join(lines) + "\n", names


def run_glpsol(text, exact, timeout, extra=()):
    with tempfile.TemporaryDirectory() as tmp:
        lp = os.path.join(tmp, "m.lp")
        sol = os.path.join(tmp, "m.sol")
        with open(lp, "w") as fh:
            fh.write(text)
        cmd = ["glpsol", "--lp", lp, "-w", sol] + (["--exact"] if exact else ["--tmlim", str(timeout)]) + list(extra)
        try:
            p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout + 30)
        except subprocess.TimeoutExpired:
            return None
        if not os.path.exists(sol):
            return ("ERROR", p.stdout, {})
        vals = {}
        head = None
        for line in open(sol):
            parts = line.split()
            if parts and parts[0] == "s":
                head = parts
            elif parts and parts[0] == "j":
                vals[int(parts[1])] = float(parts[-1]) if head and head[1] == "mip" else float(parts[3])
        return (head, p.stdout, vals)


def by_glpsol(fresh, timeout=60):
    m = fresh()
    v = by_glpsol_(m, timeout)
    if v is None or not m.approx:
        return v
    m2 = fresh()
    m2.margin = Fraction(1)
    v2 = by_glpsol_(m2, timeout)
    if v2 is None:
        return None
    if v2.status != v.status:
        raise Unsure("a strict comparison of continuous terms decides the status within the margin")
    if v.status == "OPTIMAL":
        v.span = (min(v.obj, v2.obj), max(v.obj, v2.obj))
    v.approx = True
    return v


FREE_LIMIT = 10
HUGE_M = 1e9


def by_glpsol_(m, timeout=60):
    w = LPWriter(m)
    w.build()
    if not w.free:
        return solve_lp(m, w, timeout)
    if len(w.free) > FREE_LIMIT:
        raise Unsure("more than %d comparisons over columns without bounds inside logic" % FREE_LIMIT)
    # the model is the union of the models with each such truth column held at 0 or at 1
    best = None
    for bits in itertools.product((0, 1), repeat=len(w.free)):
        w.branch = {a: b for (a, _, _), b in zip(w.free, bits)}
        v = solve_lp(m, w, timeout)
        if v is None:
            return None
        if v.status == "UNBOUNDED":
            return v
        if v.status == "OPTIMAL" and (best is None or (v.obj > best.obj if m.g.sense == "maximize" else v.obj < best.obj)):
            best = v
    return best or Verdict("INFEASIBLE", via="glpsol, by truth values")


def solve_lp(m, w, timeout):
    g = m.g
    has_int = any(k in ("int", "bool") for k in m.kind.values())
    d = lcm_den(list(g.obj.c.values()) + [g.obj.k])
    built = w.text(d)
    if built is None:
        return Verdict("INFEASIBLE", via="glpsol")
    text, names = built
    if has_int:
        # A relaxation that the exact simplex finds empty settles it: rows of 3e8 over a band of 2
        # pass glpsol's floating tolerance, and its search then ran to its time limit.
        r0 = run_glpsol(w.text(d, box={})[0], exact=True, timeout=timeout)
        if r0 is not None and r0[0] not in (None, "ERROR") and (r0[0][4] == "n" or "NO PRIMAL FEASIBLE" in r0[1]):
            return Verdict("INFEASIBLE", via="glpsol-exact relaxation")
    r = run_glpsol(text, exact=not has_int, timeout=timeout)
    if r is None:
        return None
    head, out, vals = r
    if head == "ERROR" or head is None:
        return None
    if not has_int:
        pst, dst = head[4], head[5]
        if pst == "n" or "NO PRIMAL FEASIBLE" in out:
            return Verdict("INFEASIBLE", via="glpsol-exact")
        if "UNBOUNDED" in out or "NO DUAL FEASIBLE" in out or dst == "n":
            return Verdict("UNBOUNDED", via="glpsol-exact")
        if pst == "f" and dst == "f":
            return Verdict("OPTIMAL", float(Fraction(head[6]) / d + g.obj.k) if g.obj.c else float(g.obj.k),
                           via="glpsol-exact")
        return None
    st = head[4]
    # glpsol's floating search is checked on the same model with unscaled rows: where the two
    # differ, the scaled rows misled one of them
    plain = run_glpsol(w.text(d, whole_rows=False)[0], exact=False, timeout=timeout)
    if plain is None or plain[0] in (None, "ERROR"):
        return None
    def outcome(h, o):
        if h[4] == "n" or "NO PRIMAL FEASIBLE" in o or "NO INTEGER FEASIBLE" in o:
            return ("n", None)
        if "UNBOUNDED" in o or "NO DUAL FEASIBLE" in o:
            return ("u", None)
        return (h[4], float(h[5]) if h[4] == "o" else None)
    a, b = outcome(head, out), outcome(plain[0], plain[1])

    def settle(why, found=()):
        # where the floating searches leave it open, branch and bound over exact relaxations decides
        v = exact_search(m, w, d, names, timeout, found)
        if v is None:
            raise Unsure(why)
        return v
    if a[0] != b[0] or (a[1] is not None and abs(a[1] - b[1]) > 1e-6 * max(1.0, abs(a[1]))):
        # the search at an integrality tolerance of 1e-9 settles it where its point holds exactly
        tight = tight_search(w.text(d, whole_rows=False)[0], timeout) if "o" in (a[0], b[0]) else None
        v = fixed_exact(m, w, d, names, tight, timeout, "tight search+exact") if tight else None
        if v is not None:
            # A point of glpsol's that holds exactly and is better shows the tight search lost too
            # (over a row of 2e6 * y in a comparison, it stopped at 22 where 2000022 holds).
            index = {n: i + 1 for i, n in enumerate(names.values())}
            for h, got in ((a, vals), (b, plain[2])):
                if h[0] != "o":
                    continue
                u = fixed_exact(m, w, d, names, {n: got[index[n]] for n in names.values()}, timeout, "glpsol+exact")
                if u is not None and (u.obj > v.obj if g.sense == "maximize" else u.obj < v.obj) \
                        and abs(u.obj - v.obj) > 1e-9 * max(1.0, abs(v.obj)):
                    return settle("the searches' points that hold exactly give different optima", (v, u))
            return v
        return settle("glpsol's search gives another answer on the rows unscaled")
    if "NO PRIMAL FEASIBLE" in out or "NO PRIMAL FEASIBLE" in plain[1]:
        # the relaxation was found infeasible in floating point: the exact simplex must agree
        relaxed = re.sub(r"\nGeneral\n.*?(?=\nEnd)", "", text, flags=re.S)
        r4 = run_glpsol(relaxed, exact=True, timeout=timeout)
        if r4 is None or r4[0] in (None, "ERROR"):
            return None
        if not (r4[0][4] == "n" or "NO PRIMAL FEASIBLE" in r4[1]):
            return settle("glpsol's floating search finds no point that the exact simplex finds")
    if st == "n" or "NO PRIMAL FEASIBLE" in out or "NO INTEGER FEASIBLE" in out:
        return Verdict("INFEASIBLE", via="glpsol")
    if "UNBOUNDED" in out or "NO DUAL FEASIBLE" in out:
        t2, _ = w.text(d, zero_obj=True)
        r2 = run_glpsol(t2, exact=False, timeout=timeout)
        if r2 is None or r2[0] in (None, "ERROR"):
            return None
        if r2[0][4] in ("o", "f"):
            # glpsol holds the rows to its floating tolerance: the point must also hold exactly
            # (a flow of 4e-8 under a row of "at most 0" kept a false side's margin open)
            index = {n: i + 1 for i, n in enumerate(names.values())}
            point = {n: r2[2][index[n]] for n in names.values()}
            if fixed_exact(m, w, d, names, point, timeout, "glpsol+exact", zero_obj=True) is not None:
                return Verdict("UNBOUNDED", via="glpsol")
            return settle("glpsol's point of the unbounded relaxation does not hold exactly")
        if r2[0][4] == "n" or "NO PRIMAL FEASIBLE" in r2[1] or "NO INTEGER FEASIBLE" in r2[1]:
            return Verdict("INFEASIBLE", via="glpsol")
        # The search for any whole point stopped without one (its time limit: free whole columns
        # under an equality row): that proves nothing, the exact search decides.
        return settle("glpsol's search for any whole point ends without an answer")
    if st not in ("o",):
        tight = tight_search(w.text(d, whole_rows=False)[0], timeout)
        found = fixed_exact(m, w, d, names, tight, timeout, "tight search+exact") if tight is not None else None
        return settle("glpsol's search ends without an answer", (found,))
    # fix the integer columns and solve the rest exactly
    index = {n: i + 1 for i, n in enumerate(names.values())}
    v = fixed_exact(m, w, d, names, {n: vals[index[n]] for n in names.values()}, timeout, "glpsol+exact")
    if v is not None:
        # glpsol's search also ends at a point that is not optimal (at its root, 0 where -5 holds,
        # beside a column bounded at 2e6): a better point of the tight search that holds exactly wins.
        tight = tight_search(w.text(d, whole_rows=False)[0], timeout)
        v2 = fixed_exact(m, w, d, names, tight, timeout, "tight search+exact") if tight is not None else None
        if v2 is not None and (v2.obj > v.obj if g.sense == "maximize" else v2.obj < v.obj) \
                and abs(v2.obj - v.obj) > 1e-9 * max(1.0, abs(v.obj)):
            return v2
        return v
    # glpsol takes a column within 1e-5 of a whole number as whole: beside a big M, or a margin far
    # below 1e-5, a binary at 1e-6 passes rows that no whole point meets. The search is made again
    # with an integrality tolerance of 1e-9, and its point checked the same way.
    tight = tight_search(w.text(d, whole_rows=False)[0], timeout)
    if tight is not None:
        v = fixed_exact(m, w, d, names, tight, timeout, "tight search+exact")
        if v is not None:
            return v
    return settle("glpsol's integer point, rounded, does not meet the rows")


def fixed_exact(m, w, d, names, vals, timeout, via, zero_obj=False):
    """The optimum with the integer columns fixed at vals, rounded, solved exactly; none when that
    point does not meet the rows. zero_obj: whether it meets them."""
    g = m.g
    fixed = {v: Fraction(round(vals[n])) for v, n in names.items() if m.kind[v] in ("int", "bool")}
    built = w.text(d, fixed=fixed, zero_obj=zero_obj)
    if built is None:
        return None
    r3 = run_glpsol(built[0], exact=True, timeout=timeout)
    if r3 is None or r3[0] in (None, "ERROR"):
        return None
    h3 = r3[0]
    if h3[4] == "f" and h3[5] == "f":
        return Verdict("OPTIMAL", float(Fraction(h3[6]) / d + g.obj.k) if g.obj.c and not zero_obj else float(g.obj.k),
                       via=via)
    return None


EXACT_NODES = 2000


def exact_search(m, w, d, names, timeout, found=()):
    """The MIP by branch and bound over relaxations that glpsol's exact simplex solves, each whole
    point checked by fixed_exact: the floating searches hold rows to 1e-9 at best, and both took a
    point that misses a margin of 1e-8 by that margin. None where it does not close within
    EXACT_NODES relaxations (whole columns without bounds may never close). found: verdicts of
    points already checked exactly, the incumbents it starts from."""
    v = branch_and_bound(m, w, d, names, timeout, found)
    if v != "unbounded":
        return v
    # Over rational rows a MIP whose relaxation is unbounded is unbounded once it holds a whole
    # point, else infeasible: the search for any point decides it.
    v = branch_and_bound(m, w, d, names, timeout, zero_obj=True)
    if v is None or v == "unbounded":
        return None
    return Verdict("UNBOUNDED" if v.status == "OPTIMAL" else "INFEASIBLE", via="exact search")


def branch_and_bound(m, w, d, names, timeout, found=(), zero_obj=False):
    g = m.g
    maximize = g.sense == "maximize"
    ints = [v for v in g.vars if m.kind[v] in ("int", "bool")]
    index = {v: i + 1 for i, v in enumerate(names)}

    def better(a, b):
        return a > b if maximize else a < b

    best = None
    for u in found:
        if u is not None and (best is None or better(u.obj, best.obj)):
            best = u
    deadline = time.monotonic() + timeout
    # (the bound of the parent's relaxation, narrowed bounds): depth first until a whole point is
    # found, then the best bound first, which closes the gap sooner
    stack = [(None, {})]
    nodes = 0
    while stack:
        if best is None:
            _, box = stack.pop()
        else:
            at = (max if maximize else min)(range(len(stack)), key=lambda i: stack[i][0])
            _, box = stack.pop(at)
        nodes += 1
        if nodes > EXACT_NODES or time.monotonic() > deadline:
            return None
        built = w.text(d, box=box, zero_obj=zero_obj)
        if built is None:
            continue
        r = run_glpsol(built[0], exact=True, timeout=timeout)
        if r is None or r[0] in (None, "ERROR"):
            return None
        head, out, vals = r
        if head[4] == "n" or "NO PRIMAL FEASIBLE" in out:
            continue
        if head[4] == "f" and head[5] == "n" and nodes == 1:
            return "unbounded"
        if not (head[4] == "f" and head[5] == "f"):
            return None
        bound = float(Fraction(head[6]) / d + g.obj.k) if g.obj.c and not zero_obj else float(g.obj.k)
        if best is not None:
            # rounding of the printed bound aside, this branch holds nothing better
            tol = 1e-9 * max(1.0, abs(best.obj))
            if (bound <= best.obj + tol) if maximize else (bound >= best.obj - tol):
                continue
        x = {v: vals[index[v]] for v in ints}
        frac = [(abs(x[v] - round(x[v])), v) for v in ints if x[v] != round(x[v])]
        if not frac:
            u = fixed_exact(m, w, d, names, {names[v]: x[v] for v in ints}, timeout, "exact search", zero_obj)
            if u is None or abs(u.obj - bound) > 1e-9 * max(1.0, abs(bound)):
                return None   # the printed point is not the relaxation's (a value within 1e-15 of whole)
            if best is None or better(u.obj, best.obj):
                best = u
            continue
        _, v = max(frac, key=lambda t: t[0])
        lo, hi = box.get(v, (None, None))
        down = dict(box)
        down[v] = (lo, Fraction(math.floor(x[v])))
        up = dict(box)
        up[v] = (Fraction(math.ceil(x[v])), hi)
        # the side nearer the relaxation's value first
        stack.extend((bound, b) for b in ([up, down] if x[v] - math.floor(x[v]) < 0.5 else [down, up]))
    if best is None:
        return Verdict("INFEASIBLE", via="exact search")
    return Verdict("OPTIMAL", best.obj, via="exact search")


TIGHT = """
import sys, json
import gurobipy as gp
env = gp.Env(empty=True); env.setParam("OutputFlag", 0); env.start()
m = gp.read(sys.argv[1], env)
for k, v in (("IntFeasTol", 1e-9), ("FeasibilityTol", 1e-9), ("MIPGap", 0.0), ("Threads", 1)):
    m.setParam(k, v)
m.optimize()
print(json.dumps({x.VarName: x.X for x in m.getVars()} if m.Status == gp.GRB.OPTIMAL else None))
"""


def tight_search(text, timeout):
    """The MIP's point from a search with an integrality tolerance of 1e-9 (gurobipy of
    TESSEL_PYTHON), or none."""
    py = os.environ.get("TESSEL_PYTHON")
    if not py:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        lp = os.path.join(tmp, "m.lp")
        with open(lp, "w") as fh:
            fh.write(text)
        try:
            p = subprocess.run([py, "-c", TIGHT, lp], capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            return None
    try:
        return json.loads(p.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        return None


def off_lattice(m, f):
    """Whether f holds a row "e == 0" over whole columns whose constant is no multiple of its
    coefficients' gcd (2 * a + b == 0.5): no search closes over such columns without bounds."""
    if f[0] == "and":
        return off_lattice(m, f[1]) or off_lattice(m, f[2])
    if f[0] != "cmp" or f[1] != "==" or not f[2].c:
        return False
    whole, s = m.integral(f[2])
    if not whole:
        return False
    gcd = 0
    for a in f[2].c.values():
        gcd = math.gcd(gcd, int(a * s))
    return int(f[2].k * s) % gcd != 0


def judge(mod_text, dat_text="", via="auto", timeout=60):
    def fresh():
        g = G.ground(mod_text, dat_text)
        if not g.vars:
            g.vars["_zero"] = ["int", Fraction(0), Fraction(0)]
        return Model(g)
    try:
        m = fresh()
    except (Refused, G.modeltext.NumberRange) as e:
        return Verdict("REFUSED", why=str(e))
    except Unsure as e:
        return Verdict("UNSURE", why=str(e))
    except (G.modeltext.TextError, RecursionError) as e:
        return Verdict("UNSURE", why="text: %s" % e)
    if any(f == ("const", False) or off_lattice(m, f) for f in m.g.cons):
        return Verdict("INFEASIBLE", via="ground")
    mip = (any(k in ("int", "bool") for k in m.kind.values()) or bool(m.g.defs)
           or any(f[0] not in ("cmp", "const") or f[1] == "!=" for f in m.g.cons))
    v = judge_(m, fresh, via, timeout)
    v.mip = mip
    return v


def judge_(m, fresh, via, timeout):
    got = []
    try:
        if via in ("enum", "all", "auto"):
            v = by_enumeration(m)
            if v is not None:
                if via != "all":
                    return v
                got.append(v)
        if via in ("mzn", "all", "auto") and mzn_ok(m):
            v = by_minizinc(fresh(), timeout)
            if v is not None:
                if via != "all":
                    return v
                got.append(v)
        if via in ("lp", "all", "auto"):
            v = by_glpsol(fresh, timeout)
            if v is not None:
                if via != "all":
                    return v
                got.append(v)
    except Unsure as e:
        return Verdict("UNSURE", why=str(e))
    if via == "all" and got:
        keys = {(x.status, None if x.obj is None else round(x.obj, 6)) for x in got}
        if len(keys) > 1:
            return Verdict("UNSURE", why="oracle paths disagree: %s" % got)
        return got[0]
    return Verdict("UNSURE", why="no solver path answered")


if __name__ == "__main__":
    a = sys.argv[1:]
    via = a[a.index("--via") + 1] if "--via" in a else "auto"
    files = [x for x in a if not x.startswith("--") and x != via]
    mod = open(files[0]).read()
    dat = open(files[1]).read() if len(files) > 1 else ""
    print(judge(mod, dat, via))
