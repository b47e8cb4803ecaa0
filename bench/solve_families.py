#!/usr/bin/python3
"""MIP families of the solve benchmark that take HiGHS seconds (lot sizing with setups, a precedence
schedule with late flags by implication and one count), and the floor a solve is measured against:
NumPy builds the same matrices and the pinned highspy solves them once.

    solve_families.py peer FAMILY COLUMNS [--seed S] [--script F]   # with the interpreter that has highspy

prints one JSON line: objective, status, and the times of the imports, the build and the solve.
FAMILY is any of bench/families.py's families with a direct build, or lotsize, sched. With
--script the matrices are the ones tessel solves, read from its script F (`--out py`) up to its
solve block (the schedule's logic is lowered by tessel, so its own rows are the same matrices);
load_s is that reading, which the bench leaves out of the floor.
"""
import json
import math
import os
import sys
import time

T0 = time.perf_counter()
import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import families  # noqa: E402


class Triplets:
    # A matrix as the NumPy peer holds it: no SciPy.
    def __init__(self, rows, cols, vals, shape):
        self.rows, self.cols, self.vals, self.shape = (np.asarray(rows, np.int64), np.asarray(cols, np.int64),
                                                       np.asarray(vals, float), shape)


def _coo(rows, cols, vals, shape):
    return families._coo(rows, cols, vals, shape)


class LotSize:
    """Multi-item capacitated lot sizing with setups: items x periods, three columns each."""
    name = "lotsize"
    integer = True
    exact_sizes = True

    OPL = """// Multi-item capacitated lot sizing with setups.
int ni = ...;
int nt = ...;
range I = 1..ni;
range T = 1..nt;
range T2 = 2..nt;
float dem[I][T] = ...;
float hold[I] = ...;
float setup[I] = ...;
float cap[T] = ...;
float big[I][T] = ...;
dvar float+ x[I][T];
dvar float+ s[I][T];
dvar boolean y[I][T];
minimize sum(i in I, t in T) (setup[i] * y[i][t] + hold[i] * s[i][t]);
subject to {
  forall(i in I)
    ctFirst: x[i][1] - s[i][1] == dem[i][1];
  forall(i in I, t in T2)
    ctBal: s[i][t-1] + x[i][t] - s[i][t] == dem[i][t];
  forall(i in I, t in T)
    ctSetup: x[i][t] <= big[i][t] * y[i][t];
  forall(t in T)
    ctCap: sum(i in I) x[i][t] <= cap[t];
}
"""
    MATHPROG = """param ni integer;
param nt integer;
set I := 1..ni;
set T := 1..nt;
param dem{I, T};
param hold{I};
param setup{I};
param cap{T};
param big{I, T};
var x{I, T} >= 0;
var s{I, T} >= 0;
var y{I, T} binary;
minimize total: sum{i in I, t in T} (setup[i] * y[i, t] + hold[i] * s[i, t]);
s.t. ctFirst{i in I}: x[i, 1] - s[i, 1] = dem[i, 1];
s.t. ctBal{i in I, t in T: t >= 2}: s[i, t-1] + x[i, t] - s[i, t] = dem[i, t];
s.t. ctSetup{i in I, t in T}: x[i, t] <= big[i, t] * y[i, t];
s.t. ctCap{t in T}: sum{i in I} x[i, t] <= cap[t];
end;
"""

    def __init__(self, columns, seed=families.DEFAULT_SEED):
        size = max(6, columns // 3)
        self.nt = 12 if size < 2000 else 24
        self.ni = max(2, round(size / self.nt))
        rng = np.random.default_rng([seed, 7])
        self.dem = rng.integers(0, 40, (self.ni, self.nt)) * (rng.random((self.ni, self.nt)) < 0.8)
        self.hold = rng.integers(1, 6, self.ni)
        self.setup = rng.integers(50, 400, self.ni)
        self.cap = np.full(self.nt, int(math.ceil(self.dem.sum(axis=0).mean() * 1.25)))
        # The remaining demand of the item, capped by the capacity of a period.
        rem = np.cumsum(self.dem[:, ::-1], axis=1)[:, ::-1]
        self.big = np.minimum(rem, self.cap[None, :])
        self.columns = 3 * self.ni * self.nt
        self.rows = 2 * self.ni * self.nt + self.nt

    def opl_data(self):
        m = lambda a: "[\n" + ",\n".join("[" + ", ".join(map(str, r)) + "]" for r in a.tolist()) + "]"
        v = lambda a: "[" + ", ".join(map(str, a.tolist())) + "]"
        return "ni = %d;\nnt = %d;\ndem = %s;\nhold = %s;\nsetup = %s;\ncap = %s;\nbig = %s;\n" % (
            self.ni, self.nt, m(self.dem), v(self.hold), v(self.setup), v(self.cap), m(self.big))

    def mathprog_data(self):
        ts = " ".join(str(t) for t in range(1, self.nt + 1))
        mat = lambda name, a: "param %s : %s :=\n" % (name, ts) + "\n".join(
            "%d %s" % (i + 1, " ".join(map(str, r))) for i, r in enumerate(a.tolist())) + ";\n"
        vec = lambda name, a: "param %s := %s;\n" % (name, " ".join("%d %s" % (i + 1, x) for i, x in enumerate(a.tolist())))
        return ("data;\nparam ni := %d;\nparam nt := %d;\n" % (self.ni, self.nt) + mat("dem", self.dem)
                + vec("hold", self.hold) + vec("setup", self.setup) + vec("cap", self.cap)
                + mat("big", self.big) + "end;\n")

    def matrices(self):
        ni, nt = self.ni, self.nt
        n = ni * nt
        X, S, Y = 0, n, 2 * n  # column blocks, item-major as the model's
        idx = np.arange(n).reshape(ni, nt)
        # The balance rows in the model's order: every item's first period, then the rest item by
        # item. HiGHS's search depends on the order of the rows; the floor's must be tessel's.
        eq_row = np.concatenate([np.arange(ni)[:, None], ni + np.arange(n - ni).reshape(ni, nt - 1)], axis=1)
        a_eq = _coo(np.concatenate([eq_row.ravel(), eq_row.ravel(), eq_row[:, 1:].ravel()]),
                    np.concatenate([X + idx.ravel(), S + idx.ravel(), S + idx[:, :-1].ravel()]),
                    np.concatenate([np.ones(n), -np.ones(n), np.ones(n - ni)]), (n, 3 * n))
        a_ub = _coo(np.concatenate([idx.ravel(), idx.ravel(), n + np.tile(np.arange(nt), ni)]),
                    np.concatenate([X + idx.ravel(), Y + idx.ravel(), X + idx.ravel()]),
                    np.concatenate([np.ones(n), -self.big.ravel().astype(float), np.ones(n)]), (n + nt, 3 * n))
        c = np.concatenate([np.zeros(n), np.repeat(self.hold.astype(float), nt), np.repeat(self.setup.astype(float), nt)])
        bounds = np.column_stack([np.zeros(3 * n), np.concatenate([np.full(2 * n, np.inf), np.ones(n)])])
        return dict(c=c, A_ub=a_ub, b_ub=np.concatenate([np.zeros(n), self.cap.astype(float)]), A_eq=a_eq,
                    b_eq=self.dem.astype(float).ravel()[np.argsort(eq_row.ravel())], bounds=bounds,
                    integrality=np.concatenate([np.zeros(2 * n), np.ones(n)]))


class Sched:
    """A precedence schedule: a job is late by implication, one count of jobs that start late."""
    name = "sched"
    integer = True
    exact_sizes = False  # the implication and the count add columns and rows of their own

    OPL = """// Precedence schedule: a job is late by implication; few jobs may start late in the horizon.
tuple Prec { int before; int after; }
int n = ...;
int H = ...;
int L = ...;
int K = ...;
range J = 1..n;
int d[J] = ...;
int due[J] = ...;
int w[J] = ...;
{Prec} Precs = ...;
dvar int+ start[J];
dvar boolean late[J];
minimize sum(j in J) (w[j] * late[j] + start[j]);
subject to {
  forall(j in J)
    ctH: start[j] <= H;
  forall(p in Precs)
    ctPrec: start[p.after] >= start[p.before] + d[p.before];
  forall(j in J)
    (start[j] + d[j] >= due[j] + 1) => (late[j] == 1);
  ctCount: sum(j in J) (start[j] >= L) <= K;
}
"""
    MATHPROG = """param n integer;
param H integer;
param L integer;
param K integer;
set J := 1..n;
param d{J};
param due{J};
param w{J};
set Precs dimen 2;
var start{J} integer >= 0;
var late{J} binary;
var z{J} binary;
minimize total: sum{j in J} (w[j] * late[j] + start[j]);
s.t. ctH{j in J}: start[j] <= H;
s.t. ctPrec{(b, a) in Precs}: start[a] >= start[b] + d[b];
s.t. ctLate{j in J}: start[j] + d[j] - due[j] <= (H + d[j] - due[j]) * late[j];
s.t. ctOn{j in J}: start[j] - (L - 1) <= (H - L + 1) * z[j];
s.t. ctCount: sum{j in J} z[j] <= K;
end;
"""

    def __init__(self, columns, seed=families.DEFAULT_SEED):
        self.n = max(10, columns // 2)
        rng = np.random.default_rng([seed, 11])
        self.d = rng.integers(1, 10, self.n)
        after = np.repeat(np.arange(2, self.n + 1), 2)
        before = np.maximum(1, after - rng.integers(1, 20, after.size))
        pairs = np.unique(np.column_stack([before, after]), axis=0)
        self.precs = pairs[pairs[:, 0] < pairs[:, 1]]
        es = np.zeros(self.n + 1, dtype=np.int64)  # earliest starts by the precedence rows
        for b, a in self.precs.tolist():
            es[a] = max(es[a], es[b] + self.d[b - 1])
        es = es[1:]
        self.H, self.L = int(es.max() + 20), int(es.max() * 0.8)
        self.due = (es + self.d + rng.integers(-3, 15, self.n)).clip(1)
        self.w = rng.integers(5, 50, self.n)
        self.K = int((es >= self.L).sum()) + max(1, self.n // 50)
        self.columns = 2 * self.n
        self.rows = self.n + len(self.precs) + 1

    def opl_data(self):
        v = lambda a: "[" + ", ".join(map(str, a.tolist())) + "]"
        tup = "{" + ", ".join("<%d, %d>" % (b, a) for b, a in self.precs.tolist()) + "}"
        return "n = %d;\nH = %d;\nL = %d;\nK = %d;\nd = %s;\ndue = %s;\nw = %s;\nPrecs = %s;\n" % (
            self.n, self.H, self.L, self.K, v(self.d), v(self.due), v(self.w), tup)

    def mathprog_data(self):
        vec = lambda name, a: "param %s := %s;\n" % (name, " ".join("%d %s" % (i + 1, x) for i, x in enumerate(a.tolist())))
        return ("data;\nparam n := %d;\nparam H := %d;\nparam L := %d;\nparam K := %d;\n" % (
            self.n, self.H, self.L, self.K) + vec("d", self.d) + vec("due", self.due) + vec("w", self.w)
            + "set Precs := %s;\nend;\n" % " ".join("(%d,%d)" % (b, a) for b, a in self.precs.tolist()))

    def matrices(self):
        # The MathProg twin's big-M rows; columns start, late, z.
        n, H, L, K = self.n, self.H, self.L, self.K
        dd, due = self.d.astype(float), self.due.astype(float)
        P = self.precs - 1
        k, j = len(P), np.arange(n)
        rows = [np.arange(k), np.arange(k), k + j, k + j, k + n + j, k + n + j, np.full(n, k + 2 * n)]
        cols = [P[:, 0], P[:, 1], j, n + j, j, 2 * n + j, 2 * n + j]
        vals = [np.ones(k), -np.ones(k), np.ones(n), -(H + dd - due), np.ones(n), -np.full(n, H - L + 1.0), np.ones(n)]
        a_ub = _coo(np.concatenate(rows), np.concatenate(cols), np.concatenate(vals), (k + 2 * n + 1, 3 * n))
        b_ub = np.concatenate([-dd[P[:, 0]], due - dd, np.full(n, L - 1.0), [float(K)]])
        bounds = np.column_stack([np.zeros(3 * n), np.concatenate([np.full(n, float(H)), np.ones(2 * n)])])
        return dict(c=np.concatenate([np.ones(n), self.w.astype(float), np.zeros(n)]), A_ub=a_ub, b_ub=b_ub,
                    A_eq=None, b_eq=None, bounds=bounds, integrality=np.ones(3 * n))


FAMILIES = {f.name: f for f in (LotSize, Sched)}


def instance(family, columns, seed):
    return (FAMILIES.get(family) or families.FAMILIES[family])(columns, seed)


def script_matrices(path):
    # The script's table: its lines up to the solve block, with SciPy's sparse rows as triplets.
    text = open(path).read()
    text = text[:text.index("\nresults = {}\n")]
    text = "\n".join(line for line in text.split("\n") if not line.startswith(("import scipy", "from scipy")))
    ns = {"csr_matrix": lambda a, shape: Triplets(a[1][0], a[1][1], a[0], shape)}
    exec(compile(text, path, "exec"), ns)
    maximize = ns["sense"] == "maximize"
    bounds = np.array([[-np.inf if lo is None else lo, np.inf if hi is None else hi] for lo, hi in ns["bounds"]], float)
    return dict(c=np.asarray(ns["c"], float), A_ub=ns["A_ub"], b_ub=ns["b_ub"], A_eq=ns["A_eq"], b_eq=ns["b_eq"],
                bounds=bounds, integrality=ns["integrality"], offset=ns["objective_offset"], maximize=maximize)


def peer(family, columns, seed, script=None):
    """NumPy builds the matrices (row-wise, ub rows then eq rows) and highspy solves them once."""
    import highspy
    t_import = time.perf_counter()
    families._coo = Triplets
    m = script_matrices(script) if script else instance(family, columns, seed).matrices()
    t_data = time.perf_counter()
    n = len(m["c"])
    parts, lower, upper = [], [], []
    for a, b, eq in ((m["A_ub"], m["b_ub"], False), (m["A_eq"], m["b_eq"], True)):
        if a is None:
            continue
        base = sum(p.shape[0] for p in parts)
        parts.append(a)
        a.rows = a.rows + base
        lower.append(np.asarray(b, float) if eq else np.full(a.shape[0], -np.inf))
        upper.append(np.asarray(b, float))
    # Zero coefficients (a setup row of an item without demand) are no entries, as in tessel's rows.
    value = np.concatenate([p.vals for p in parts])
    kept = value != 0
    rows = np.concatenate([p.rows for p in parts])[kept]
    order = np.argsort(rows, kind="stable")
    m_rows = sum(p.shape[0] for p in parts)
    start = np.zeros(m_rows + 1, dtype=np.int32)
    np.cumsum(np.bincount(rows, minlength=m_rows), out=start[1:])
    index = np.concatenate([p.cols for p in parts])[kept][order].astype(np.int32)
    value = value[kept][order]
    bounds = m["bounds"]
    if isinstance(bounds, tuple):
        lb = np.full(n, 0.0 if bounds[0] is None else float(bounds[0]))
        ub = np.full(n, np.inf if bounds[1] is None else float(bounds[1]))
    else:
        lb, ub = np.asarray(bounds, float)[:, 0], np.asarray(bounds, float)[:, 1]
    integ = np.zeros(n, np.int32) if m["integrality"] is None else np.asarray(m["integrality"]).astype(np.int32)
    load_s = t_data - t_import if script else 0.0
    t_build = time.perf_counter()
    h = highspy.Highs()
    h.setOptionValue("output_flag", False)
    h.passModel(n, m_rows, len(value), 2, 1, 0.0, np.asarray(m["c"], float), lb, ub, np.concatenate(lower),
                np.concatenate(upper), start[:-1], index, value, integ)
    h.run()
    t_solve = time.perf_counter()
    objective = h.getInfo().objective_function_value
    if script:
        objective = (-objective if m["maximize"] else objective) + m["offset"]
    return dict(objective=objective, status=h.modelStatusToString(h.getModelStatus()),
                columns=n, import_s=t_import - T0, data_s=t_data - t_import, build_s=t_build - t_data,
                solve_s=t_solve - t_build, load_s=load_s, highspy=h.version())


def main(argv):
    if len(argv) < 3 or argv[0] != "peer":
        sys.exit("usage: solve_families.py peer FAMILY COLUMNS [--seed S]")
    seed = int(argv[argv.index("--seed") + 1]) if "--seed" in argv else families.DEFAULT_SEED
    script = argv[argv.index("--script") + 1] if "--script" in argv else None
    print(json.dumps(peer(argv[1], int(float(argv[2])), seed, script)))
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main(sys.argv[1:])
