#!/usr/bin/python3
"""Benchmark instance families, each written three ways from one seeded data set:
our OPL model and data, the same model in GNU MathProg, and a direct NumPy/SciPy build
of the matrices.

    families.py direct FAMILY COLUMNS [--seed S] [--solve]

builds the matrices directly (and solves them with linprog when asked) and prints one
JSON line of sizes and timings; bench/bench.py runs it as a child to measure it.
"""
import json
import math
import sys
import time

import numpy as np

DEFAULT_SEED = 20260


def _rng(family, seed):
    # A family's data never depends on which other families run.
    return np.random.default_rng([seed, sum(map(ord, family))])


def _ints(values):
    return " ".join(map(str, np.asarray(values).ravel().tolist()))


def _opl_list(values):
    return "[" + ", ".join(map(str, np.asarray(values).tolist())) + "]"


def _opl_matrix(rows):
    return "[\n" + ",\n".join(_opl_list(r) for r in rows) + "]"


def _mathprog_matrix(name, rows, row_names, col_names):
    # Tabular form: one header of column names, then a line per row.
    out = ["param %s : %s :=" % (name, " ".join(col_names))]
    for label, r in zip(row_names, rows):
        out.append("%s %s" % (label, _ints(r)))
    return "\n".join(out) + ";\n"


def _mathprog_vector(name, labels, values):
    return "param %s := %s;\n" % (name, " ".join("%s %s" % (k, v) for k, v in zip(labels, np.asarray(values).tolist())))


def _coo(rows, cols, vals, shape):
    from scipy.sparse import coo_matrix
    return coo_matrix((vals, (rows, cols)), shape=shape).tocsr()


class Transport:
    """Plants ship to markets at least cost: P*M columns, P <= supply rows, M >= demand rows."""
    name = "transport"
    integer = False

    OPL = """// Transportation: ship from plants to markets at least cost.
{string} Plants = ...;
{string} Markets = ...;
float supply[Plants] = ...;
float demand[Markets] = ...;
float cost[Plants][Markets] = ...;

dvar float+ ship[Plants][Markets];

minimize sum(p in Plants, m in Markets) cost[p][m] * ship[p][m];

subject to {
  forall(p in Plants)
    ctSupply: sum(m in Markets) ship[p][m] <= supply[p];
  forall(m in Markets)
    ctDemand: sum(p in Plants) ship[p][m] >= demand[m];
}
"""

    MATHPROG = """set Plants;
set Markets;
param supply{Plants};
param demand{Markets};
param cost{Plants, Markets};
var ship{Plants, Markets} >= 0;
minimize total: sum{p in Plants, m in Markets} cost[p, m] * ship[p, m];
s.t. ctSupply{p in Plants}: sum{m in Markets} ship[p, m] <= supply[p];
s.t. ctDemand{m in Markets}: sum{p in Plants} ship[p, m] >= demand[m];
end;
"""

    def __init__(self, columns, seed=DEFAULT_SEED):
        side = max(2, round(math.sqrt(columns)))
        self.p, self.m = side, max(2, round(columns / side))
        rng = _rng(self.name, seed)
        self.cost = rng.integers(1, 100, size=(self.p, self.m))
        self.demand = rng.integers(5, 21, size=self.m)
        self.supply = np.full(self.p, int(self.demand.sum()) // self.p + 20)
        self.columns = self.p * self.m
        self.rows = self.p + self.m

    def _names(self):
        return ["P%d" % i for i in range(1, self.p + 1)], ["M%d" % j for j in range(1, self.m + 1)]

    def opl_data(self):
        plants, markets = self._names()
        return ("Plants = {%s};\nMarkets = {%s};\nsupply = %s;\ndemand = %s;\ncost = %s;\n" % (
            ", ".join('"%s"' % s for s in plants), ", ".join('"%s"' % s for s in markets),
            _opl_list(self.supply), _opl_list(self.demand), _opl_matrix(self.cost)))

    def mathprog_data(self):
        plants, markets = self._names()
        return ("data;\nset Plants := %s;\nset Markets := %s;\n" % (" ".join(plants), " ".join(markets))
                + _mathprog_vector("supply", plants, self.supply)
                + _mathprog_vector("demand", markets, self.demand)
                + _mathprog_matrix("cost", self.cost, plants, markets) + "end;\n")

    def matrices(self):
        p, m = self.p, self.m
        n = p * m
        col = np.arange(n)
        supply_rows = np.repeat(np.arange(p), m)
        demand_rows = p + np.tile(np.arange(m), p)
        a_ub = _coo(np.concatenate([supply_rows, demand_rows]), np.concatenate([col, col]),
                    np.concatenate([np.ones(n), -np.ones(n)]), (p + m, n))
        b_ub = np.concatenate([self.supply, -self.demand]).astype(float)
        return dict(c=self.cost.ravel().astype(float), A_ub=a_ub, b_ub=b_ub, A_eq=None, b_eq=None,
                    bounds=(0, None), integrality=None)


class Facility:
    """Capacitated facility location (MIP): open facilities at a fixed cost, serve every customer's
    demand. nf binary columns plus nf*nc flows; nc == rows, nf <= capacity rows and nf*nc <= link
    rows (the link rows keep the relaxation tight, so HiGHS solves the MIP quickly)."""
    name = "facility"
    integer = True

    OPL = """// Capacitated facility location: open facilities and serve every customer.
int nf = ...;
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
  forall(c in C)
    ctDemand: sum(f in F) x[f][c] == dem[c];
  forall(f in F)
    ctCapacity: sum(c in C) x[f][c] <= cap[f] * open[f];
  forall(f in F, c in C)
    ctLink: x[f][c] <= dem[c] * open[f];
}
"""

    MATHPROG = """param nf integer;
param nc integer;
set F := 1..nf;
set C := 1..nc;
param fixed{F};
param cap{F};
param dem{C};
param cost{F, C};
var open{F} binary;
var x{F, C} >= 0;
minimize total: sum{f in F} fixed[f] * open[f] + sum{f in F, c in C} cost[f, c] * x[f, c];
s.t. ctDemand{c in C}: sum{f in F} x[f, c] = dem[c];
s.t. ctCapacity{f in F}: sum{c in C} x[f, c] <= cap[f] * open[f];
s.t. ctLink{f in F, c in C}: x[f, c] <= dem[c] * open[f];
end;
"""

    def __init__(self, columns, seed=DEFAULT_SEED):
        # nf facilities, nc = 4 * nf customers: nf + nf * nc columns.
        self.nf = max(2, round((-1 + math.sqrt(1 + 16 * columns)) / 8))
        self.nc = 4 * self.nf
        rng = _rng(self.name, seed)
        # Points in the unit square: distance-based costs keep the MIP easy for branch and bound.
        fpos = rng.random((self.nf, 2))
        cpos = rng.random((self.nc, 2))
        dist = np.sqrt(((fpos[:, None, :] - cpos[None, :, :]) ** 2).sum(axis=2))
        self.dem = rng.integers(1, 11, size=self.nc)
        self.cost = 1 + np.rint(100 * dist).astype(np.int64)
        self.fixed = rng.integers(100, 201, size=self.nf)
        # About a third of the facilities cover the demand.
        self.cap = np.full(self.nf, int(self.dem.sum()) * 3 // self.nf + 10)
        self.columns = self.nf + self.nf * self.nc
        self.rows = self.nc + self.nf + self.nf * self.nc

    def opl_data(self):
        return ("nf = %d;\nnc = %d;\nfixed = %s;\ncap = %s;\ndem = %s;\ncost = %s;\n" % (
            self.nf, self.nc, _opl_list(self.fixed), _opl_list(self.cap), _opl_list(self.dem),
            _opl_matrix(self.cost)))

    def mathprog_data(self):
        fs = [str(i) for i in range(1, self.nf + 1)]
        cs = [str(j) for j in range(1, self.nc + 1)]
        return ("data;\nparam nf := %d;\nparam nc := %d;\n" % (self.nf, self.nc)
                + _mathprog_vector("fixed", fs, self.fixed) + _mathprog_vector("cap", fs, self.cap)
                + _mathprog_vector("dem", cs, self.dem) + _mathprog_matrix("cost", self.cost, fs, cs)
                + "end;\n")

    def matrices(self):
        nf, nc = self.nf, self.nc
        flows = nf * nc
        xcol = nf + np.arange(flows)
        f_of = np.repeat(np.arange(nf), nc)
        c_of = np.tile(np.arange(nc), nf)
        a_eq = _coo(c_of, xcol, np.ones(flows), (nc, nf + flows))
        # Capacity rows, then a link row x[f][c] - dem[c] * open[f] <= 0 per flow.
        link = nf + np.arange(flows)
        a_ub = _coo(np.concatenate([f_of, np.arange(nf), link, link]),
                    np.concatenate([xcol, np.arange(nf), xcol, f_of]),
                    np.concatenate([np.ones(flows), -self.cap.astype(float), np.ones(flows),
                                    -self.dem[c_of].astype(float)]), (nf + flows, nf + flows))
        c = np.concatenate([self.fixed, self.cost.ravel()]).astype(float)
        lb = np.zeros(nf + flows)
        ub = np.concatenate([np.ones(nf), np.full(flows, np.inf)])
        integrality = np.concatenate([np.ones(nf), np.zeros(flows)])
        return dict(c=c, A_ub=a_ub, b_ub=np.zeros(nf + flows), A_eq=a_eq, b_eq=self.dem.astype(float),
                    bounds=np.column_stack([lb, ub]), integrality=integrality)


class Production:
    """Multi-period production with inventory: make and inv per product and period (2*nP*nT
    columns), a balance row per product and period, a capacity row per resource and period."""
    name = "production"
    integer = False

    OPL = """// Multi-period production: meet demand from production and inventory.
int nP = ...;
int nT = ...;
int nR = ...;
range P = 1..nP;
range T = 1..nT;
range R = 1..nR;
float dem[P][T] = ...;
float pcost[P][T] = ...;
float hold[P] = ...;
float init[P] = ...;
float use[P][R] = ...;
float cap[R] = ...;

dvar float+ make[P][T];
dvar float+ inv[P][T];

minimize sum(p in P, t in T) pcost[p][t] * make[p][t] + sum(p in P, t in T) hold[p] * inv[p][t];

subject to {
  forall(p in P)
    ctStart: inv[p][1] == init[p] + make[p][1] - dem[p][1];
  forall(p in P, t in 2..nT)
    ctBalance: inv[p][t] == inv[p][t - 1] + make[p][t] - dem[p][t];
  forall(r in R, t in T)
    ctCapacity: sum(p in P) use[p][r] * make[p][t] <= cap[r];
}
"""

    MATHPROG = """param nP integer;
param nT integer;
param nR integer;
set P := 1..nP;
set T := 1..nT;
set R := 1..nR;
param dem{P, T};
param pcost{P, T};
param hold{P};
param init{P};
param use{P, R};
param cap{R};
var make{P, T} >= 0;
var inv{P, T} >= 0;
minimize total: sum{p in P, t in T} pcost[p, t] * make[p, t] + sum{p in P, t in T} hold[p] * inv[p, t];
s.t. ctStart{p in P}: inv[p, 1] = init[p] + make[p, 1] - dem[p, 1];
s.t. ctBalance{p in P, t in 2..nT}: inv[p, t] = inv[p, t - 1] + make[p, t] - dem[p, t];
s.t. ctCapacity{r in R, t in T}: sum{p in P} use[p, r] * make[p, t] <= cap[r];
end;
"""

    RESOURCES = 4

    def __init__(self, columns, seed=DEFAULT_SEED):
        # nT = nP / 2 periods: 2 * nP * nT = nP^2 columns.
        self.np_ = max(2, round(math.sqrt(columns)))
        self.nt = max(2, round(columns / (2 * self.np_)))
        self.nr = self.RESOURCES
        rng = _rng(self.name, seed)
        # Demand starts in a trough, so stock built ahead always covers the peaks.
        season = 1 - 0.5 * np.sin(np.linspace(0, 4 * math.pi, self.nt))
        self.dem = np.rint(rng.integers(2, 20, size=(self.np_, 1)) * season[None, :]).astype(np.int64)
        self.pcost = rng.integers(5, 40, size=(self.np_, 1)) + rng.integers(0, 10, size=(self.np_, self.nt))
        self.hold = rng.integers(1, 4, size=self.np_)
        self.init = rng.integers(0, 10, size=self.np_)
        self.use = rng.integers(0, 4, size=(self.np_, self.nr))
        # About the peak load (1.5 times the mean): capacity binds near the peaks only. Tighter
        # capacity makes the LP several times slower for HiGHS, and the solve would hide the rest.
        load = self.use.T @ self.dem
        self.cap = (load.mean(axis=1) * 1.5 + 1).astype(np.int64)
        self.columns = 2 * self.np_ * self.nt
        self.rows = self.np_ * self.nt + self.nr * self.nt

    def opl_data(self):
        return ("nP = %d;\nnT = %d;\nnR = %d;\ndem = %s;\npcost = %s;\nhold = %s;\ninit = %s;\nuse = %s;\ncap = %s;\n" % (
            self.np_, self.nt, self.nr, _opl_matrix(self.dem), _opl_matrix(self.pcost), _opl_list(self.hold),
            _opl_list(self.init), _opl_matrix(self.use), _opl_list(self.cap)))

    def mathprog_data(self):
        ps = [str(i) for i in range(1, self.np_ + 1)]
        ts = [str(t) for t in range(1, self.nt + 1)]
        rs = [str(r) for r in range(1, self.nr + 1)]
        return ("data;\nparam nP := %d;\nparam nT := %d;\nparam nR := %d;\n" % (self.np_, self.nt, self.nr)
                + _mathprog_matrix("dem", self.dem, ps, ts) + _mathprog_matrix("pcost", self.pcost, ps, ts)
                + _mathprog_vector("hold", ps, self.hold) + _mathprog_vector("init", ps, self.init)
                + _mathprog_matrix("use", self.use, ps, rs) + _mathprog_vector("cap", rs, self.cap) + "end;\n")

    def matrices(self):
        n_p, n_t, n_r = self.np_, self.nt, self.nr
        cells = n_p * n_t
        make = np.arange(cells)          # make[p][t] at p * nT + t
        inv = cells + make               # inv[p][t] after every make column
        t_of = np.tile(np.arange(n_t), n_p)
        # Balance row (p, t): inv[p,t] - inv[p,t-1] - make[p,t] == init[p] (t == 0) - dem[p,t]
        prev = t_of > 0
        rows = np.concatenate([make, make, make[prev]])
        cols = np.concatenate([inv, make, inv[prev] - 1])
        vals = np.concatenate([np.ones(cells), -np.ones(cells), -np.ones(int(prev.sum()))])
        a_eq = _coo(rows, cols, vals, (cells, 2 * cells))
        b_eq = -self.dem.ravel().astype(float)
        b_eq[t_of == 0] += self.init
        # Capacity row (r, t): sum_p use[p,r] * make[p,t] <= cap[r]
        p_idx, r_idx = np.nonzero(self.use)
        k = len(p_idx)
        cap_rows = (np.repeat(r_idx, n_t) * n_t + np.tile(np.arange(n_t), k))
        cap_cols = np.repeat(p_idx, n_t) * n_t + np.tile(np.arange(n_t), k)
        cap_vals = np.repeat(self.use[p_idx, r_idx], n_t).astype(float)
        a_ub = _coo(cap_rows, cap_cols, cap_vals, (n_r * n_t, 2 * cells))
        b_ub = np.repeat(self.cap, n_t).astype(float)
        c = np.concatenate([self.pcost.ravel(), np.repeat(self.hold, n_t)]).astype(float)
        return dict(c=c, A_ub=a_ub, b_ub=b_ub, A_eq=a_eq, b_eq=b_eq, bounds=(0, None), integrality=None)



# ---------------------------------------------------------------------------------------------
# Forms users write, each family a single shape of row. No direct build: these are measured
# against glpsol only. A family whose lowering adds columns or rows of its own (logical forms)
# states only the model's own sizes and sets exact_sizes to False.


def _tuples_opl(rows):
    return "{" + ", ".join("<%s>" % ", ".join(map(str, r)) for r in rows) + "}"


def _tuples_mathprog(rows):
    return " ".join("(%s)" % ",".join(map(str, r)) for r in rows)


def _seq(n):
    return [str(i) for i in range(1, n + 1)]


class _Form:
    integer = False
    exact_sizes = True


class TupleCost(_Form):
    """Tuple fields as coefficients over a tuple set: r.cost * x[r], r.w * x[r] + y[r.i] >= r.dem."""
    name = "tuple_cost"
    OPL = """tuple Arc { int i; int j; int cost; int w; int dem; }
int n = ...;
range N = 1..n;
{Arc} Arcs = ...;
dvar float+ x[Arcs];
dvar float+ y[N];
minimize sum(r in Arcs) r.cost * x[r] + sum(i in N) y[i];
subject to {
  forall(r in Arcs)
    ctCover: r.w * x[r] + y[r.i] >= r.dem;
}
"""
    MATHPROG = """param n integer;
set N := 1..n;
set Arcs dimen 5;
var x{Arcs} >= 0;
var y{N} >= 0;
minimize total: sum{(i, j, c, w, d) in Arcs} c * x[i, j, c, w, d] + sum{i in N} y[i];
s.t. ctCover{(i, j, c, w, d) in Arcs}: w * x[i, j, c, w, d] + y[i] >= d;
end;
"""
    PER = 9

    def __init__(self, columns, seed=DEFAULT_SEED):
        self.n = max(1, round(columns / (self.PER + 1)))
        rng = _rng(self.name, seed)
        k = self.n * self.PER
        i = np.repeat(np.arange(1, self.n + 1), self.PER)
        j = np.tile(np.arange(1, self.PER + 1), self.n)
        self.arcs = np.column_stack([i, j, rng.integers(1, 50, k), rng.integers(1, 5, k), rng.integers(1, 20, k)])
        self.columns = k + self.n
        self.rows = k

    def opl_data(self):
        return "n = %d;\nArcs = %s;\n" % (self.n, _tuples_opl(self.arcs.tolist()))

    def mathprog_data(self):
        return "data;\nparam n := %d;\nset Arcs := %s;\nend;\n" % (self.n, _tuples_mathprog(self.arcs.tolist()))


class Precedence(_Form):
    """Precedence rows over a tuple set: start[p.after] >= start[p.before] + d[p.before]."""
    name = "precedence"
    OPL = """tuple Prec { int before; int after; }
int n = ...;
range J = 1..n;
int d[J] = ...;
{Prec} Precs = ...;
dvar float+ start[J];
minimize sum(j in J) start[j];
subject to {
  forall(p in Precs)
    ctPrec: start[p.after] >= start[p.before] + d[p.before];
}
"""
    MATHPROG = """param n integer;
set J := 1..n;
param d{J};
set Precs dimen 2;
var start{J} >= 0;
minimize total: sum{j in J} start[j];
s.t. ctPrec{(b, a) in Precs}: start[a] >= start[b] + d[b];
end;
"""

    def __init__(self, columns, seed=DEFAULT_SEED):
        self.n = max(3, int(columns))
        rng = _rng(self.name, seed)
        self.d = rng.integers(1, 10, self.n)
        # Two predecessors a job, among the few before it: an acyclic graph with short arcs.
        after = np.repeat(np.arange(2, self.n + 1), 2)
        before = np.maximum(1, after - rng.integers(1, 20, after.size))
        pairs = np.unique(np.column_stack([before, after]), axis=0)
        self.precs = pairs[pairs[:, 0] < pairs[:, 1]]
        self.columns = self.n
        self.rows = len(self.precs)

    def opl_data(self):
        return "n = %d;\nd = %s;\nPrecs = %s;\n" % (self.n, _opl_list(self.d), _tuples_opl(self.precs.tolist()))

    def mathprog_data(self):
        return "data;\nparam n := %d;\n%sset Precs := %s;\nend;\n" % (
            self.n, _mathprog_vector("d", _seq(self.n), self.d), _tuples_mathprog(self.precs.tolist()))


class Implications(_Form):
    """Implications (x[i] >= 1) => (y[i] == 1); the MathProg twin states the big-M row itself."""
    name = "implications"
    integer = True
    exact_sizes = False
    OPL = """int n = ...;
range I = 1..n;
int cap[I] = ...;
int cost[I] = ...;
dvar int+ x[I];
dvar boolean y[I];
maximize sum(i in I) (x[i] - cost[i] * y[i]);
subject to {
  forall(i in I)
    ctCap: x[i] <= cap[i];
  forall(i in I)
    (x[i] >= 1) => (y[i] == 1);
}
"""
    MATHPROG = """param n integer;
set I := 1..n;
param cap{I};
param cost{I};
var x{I} integer >= 0;
var y{I} binary;
maximize total: sum{i in I} (x[i] - cost[i] * y[i]);
s.t. ctCap{i in I}: x[i] <= cap[i];
s.t. ctImp{i in I}: x[i] <= cap[i] * y[i];
end;
"""

    def __init__(self, columns, seed=DEFAULT_SEED):
        self.n = max(2, round(columns / 2))
        rng = _rng(self.name, seed)
        self.cap = rng.integers(1, 10, self.n)
        self.cost = rng.integers(1, 20, self.n)
        self.columns = 2 * self.n
        self.rows = 2 * self.n

    def opl_data(self):
        return "n = %d;\ncap = %s;\ncost = %s;\n" % (self.n, _opl_list(self.cap), _opl_list(self.cost))

    def mathprog_data(self):
        s = _seq(self.n)
        return "data;\nparam n := %d;\n%s%send;\n" % (
            self.n, _mathprog_vector("cap", s, self.cap), _mathprog_vector("cost", s, self.cost))


class Counts(_Form):
    """Counts of comparisons: sum(j in J) (x[i][j] >= 1) <= 2; the twin states the indicators."""
    name = "counts"
    integer = True
    exact_sizes = False
    OPL = """int n = ...;
int m = ...;
range I = 1..n;
range J = 1..m;
int gain[I][J] = ...;
dvar int+ x[I][J];
maximize sum(i in I, j in J) gain[i][j] * x[i][j];
subject to {
  forall(i in I, j in J)
    ctUp: x[i][j] <= 5;
  forall(i in I)
    ctCount: sum(j in J) (x[i][j] >= 1) <= 2;
}
"""
    MATHPROG = """param n integer;
param m integer;
set I := 1..n;
set J := 1..m;
param gain{I, J};
var x{I, J} integer >= 0;
var z{I, J} binary;
maximize total: sum{i in I, j in J} gain[i, j] * x[i, j];
s.t. ctUp{i in I, j in J}: x[i, j] <= 5;
s.t. ctOn{i in I, j in J}: x[i, j] <= 5 * z[i, j];
s.t. ctCount{i in I}: sum{j in J} z[i, j] <= 2;
end;
"""
    M = 5

    def __init__(self, columns, seed=DEFAULT_SEED):
        self.n, self.m = max(1, round(columns / self.M)), self.M
        self.gain = _rng(self.name, seed).integers(1, 10, (self.n, self.m))
        self.columns = self.n * self.m
        self.rows = self.n * self.m + self.n

    def opl_data(self):
        return "n = %d;\nm = %d;\ngain = %s;\n" % (self.n, self.m, _opl_matrix(self.gain))

    def mathprog_data(self):
        return "data;\nparam n := %d;\nparam m := %d;\n%send;\n" % (
            self.n, self.m, _mathprog_matrix("gain", self.gain, _seq(self.n), _seq(self.m)))


class FacilityLink(_Form):
    """Facility location with fractional service and the link row written without a coefficient:
    forall(f, c) x[f][c] <= open[f]."""
    name = "facility_link"
    integer = True
    LINK = "x[f][c] <= open[f]"
    OPL = """int nf = ...;
int nc = ...;
range F = 1..nf;
range C = 1..nc;
int fixed[F] = ...;
int cap[F] = ...;
int dem[C] = ...;
int cost[F][C] = ...;
dvar boolean open[F];
dvar float+ x[F][C];
minimize sum(f in F) fixed[f] * open[f] + sum(f in F, c in C) cost[f][c] * x[f][c];
subject to {
  forall(c in C)
    ctServe: sum(f in F) x[f][c] == 1;
  forall(f in F)
    ctCapacity: sum(c in C) dem[c] * x[f][c] <= cap[f] * open[f];
  forall(f in F, c in C)
    ctLink: %s;
}
"""
    MATHPROG = """param nf integer;
param nc integer;
set F := 1..nf;
set C := 1..nc;
param fixed{F};
param cap{F};
param dem{C};
param cost{F, C};
var open{F} binary;
var x{F, C} >= 0;
minimize total: sum{f in F} fixed[f] * open[f] + sum{f in F, c in C} cost[f, c] * x[f, c];
s.t. ctServe{c in C}: sum{f in F} x[f, c] = 1;
s.t. ctCapacity{f in F}: sum{c in C} dem[c] * x[f, c] <= cap[f] * open[f];
s.t. ctLink{f in F, c in C}: x[f, c] <= open[f];
end;
"""

    def __init__(self, columns, seed=DEFAULT_SEED):
        self.OPL = type(self).OPL % self.LINK
        self.nf = max(2, round((-1 + math.sqrt(1 + 16 * columns)) / 8))
        self.nc = 4 * self.nf
        rng = _rng("facility_link", seed)
        self.dem = rng.integers(1, 11, self.nc)
        self.cost = rng.integers(1, 100, (self.nf, self.nc))
        self.fixed = rng.integers(100, 201, self.nf)
        self.cap = np.full(self.nf, int(self.dem.sum()) * 3 // self.nf + 10)
        self.columns = self.nf + self.nf * self.nc
        self.rows = self.nc + self.nf + self.nf * self.nc

    def opl_data(self):
        return "nf = %d;\nnc = %d;\nfixed = %s;\ncap = %s;\ndem = %s;\ncost = %s;\n" % (
            self.nf, self.nc, _opl_list(self.fixed), _opl_list(self.cap), _opl_list(self.dem), _opl_matrix(self.cost))

    def mathprog_data(self):
        fs, cs = _seq(self.nf), _seq(self.nc)
        return ("data;\nparam nf := %d;\nparam nc := %d;\n" % (self.nf, self.nc)
                + _mathprog_vector("fixed", fs, self.fixed) + _mathprog_vector("cap", fs, self.cap)
                + _mathprog_vector("dem", cs, self.dem) + _mathprog_matrix("cost", self.cost, fs, cs) + "end;\n")


class FacilityLinkScaled(FacilityLink):
    """The same link row written with a coefficient: x[f][c] <= 1 * open[f]."""
    name = "facility_link_scaled"
    LINK = "x[f][c] <= 1 * open[f]"


class BoolLinks(_Form):
    """Boolean links: x[i] <= y[i] and sum(j in J) w[i][j] <= y[i], y boolean."""
    name = "bool_links"
    integer = True
    OPL = """int n = ...;
int m = ...;
range I = 1..n;
range J = 1..m;
int gain[I][J] = ...;
int price[I] = ...;
dvar float+ x[I];
dvar boolean y[I];
dvar float+ w[I][J];
maximize sum(i in I) x[i] + sum(i in I, j in J) gain[i][j] * w[i][j] - sum(i in I) price[i] * y[i];
subject to {
  forall(i in I)
    ctX: x[i] <= y[i];
  forall(i in I)
    ctW: sum(j in J) w[i][j] <= y[i];
}
"""
    MATHPROG = """param n integer;
param m integer;
set I := 1..n;
set J := 1..m;
param gain{I, J};
param price{I};
var x{I} >= 0;
var y{I} binary;
var w{I, J} >= 0;
maximize total: sum{i in I} x[i] + sum{i in I, j in J} gain[i, j] * w[i, j] - sum{i in I} price[i] * y[i];
s.t. ctX{i in I}: x[i] <= y[i];
s.t. ctW{i in I}: sum{j in J} w[i, j] <= y[i];
end;
"""
    M = 4

    def __init__(self, columns, seed=DEFAULT_SEED):
        self.n, self.m = max(1, round(columns / (self.M + 2))), self.M
        rng = _rng(self.name, seed)
        self.gain = rng.integers(1, 10, (self.n, self.m))
        self.price = rng.integers(1, 15, self.n)
        self.columns = self.n * (self.m + 2)
        self.rows = 2 * self.n

    def opl_data(self):
        return "n = %d;\nm = %d;\ngain = %s;\nprice = %s;\n" % (self.n, self.m, _opl_matrix(self.gain), _opl_list(self.price))

    def mathprog_data(self):
        i_s, j_s = _seq(self.n), _seq(self.m)
        return ("data;\nparam n := %d;\nparam m := %d;\n" % (self.n, self.m)
                + _mathprog_matrix("gain", self.gain, i_s, j_s) + _mathprog_vector("price", i_s, self.price) + "end;\n")


class Conditional(_Form):
    """A conditional on data in a coefficient: (kind[i] == 1 ? a[i] : b[i]) * w[i][j] * x[i][j]."""
    name = "conditional"
    OPL = """int n = ...;
int m = ...;
range I = 1..n;
range J = 1..m;
int kind[I] = ...;
int a[I] = ...;
int b[I] = ...;
int w[I][J] = ...;
int cost[I][J] = ...;
int cap[I] = ...;
dvar float+ x[I][J];
maximize sum(i in I, j in J) cost[i][j] * x[i][j];
subject to {
  forall(i in I)
    ctCap: sum(j in J) (kind[i] == 1 ? a[i] : b[i]) * w[i][j] * x[i][j] <= cap[i];
}
"""
    MATHPROG = """param n integer;
param m integer;
set I := 1..n;
set J := 1..m;
param kind{I};
param a{I};
param b{I};
param w{I, J};
param cost{I, J};
param cap{I};
var x{I, J} >= 0;
maximize total: sum{i in I, j in J} cost[i, j] * x[i, j];
s.t. ctCap{i in I}: sum{j in J} (if kind[i] == 1 then a[i] else b[i]) * w[i, j] * x[i, j] <= cap[i];
end;
"""
    M = 10

    def __init__(self, columns, seed=DEFAULT_SEED):
        self.n, self.m = max(1, round(columns / self.M)), self.M
        rng = _rng(self.name, seed)
        self.kind = rng.integers(1, 3, self.n)
        self.a, self.b = rng.integers(1, 5, self.n), rng.integers(1, 5, self.n)
        self.w = rng.integers(1, 9, (self.n, self.m))
        self.cost = rng.integers(1, 30, (self.n, self.m))
        self.cap = rng.integers(50, 100, self.n)
        self.columns = self.n * self.m
        self.rows = self.n

    def opl_data(self):
        return "n = %d;\nm = %d;\nkind = %s;\na = %s;\nb = %s;\nw = %s;\ncost = %s;\ncap = %s;\n" % (
            self.n, self.m, _opl_list(self.kind), _opl_list(self.a), _opl_list(self.b), _opl_matrix(self.w),
            _opl_matrix(self.cost), _opl_list(self.cap))

    def mathprog_data(self):
        i_s, j_s = _seq(self.n), _seq(self.m)
        return ("data;\nparam n := %d;\nparam m := %d;\n" % (self.n, self.m)
                + _mathprog_vector("kind", i_s, self.kind) + _mathprog_vector("a", i_s, self.a)
                + _mathprog_vector("b", i_s, self.b) + _mathprog_matrix("w", self.w, i_s, j_s)
                + _mathprog_matrix("cost", self.cost, i_s, j_s) + _mathprog_vector("cap", i_s, self.cap) + "end;\n")


class FilteredFix(_Form):
    """Filtered foralls fixing cells: forall(i, j : ok[i][j] == 0) x[i][j] == 0, beside assignment rows."""
    name = "filtered_fix"
    OPL = """int n = ...;
int m = ...;
range I = 1..n;
range J = 1..m;
int ok[I][J] = ...;
int cost[I][J] = ...;
dvar float+ x[I][J];
minimize sum(i in I, j in J) cost[i][j] * x[i][j];
subject to {
  forall(i in I)
    ctOne: sum(j in J) x[i][j] == 1;
  forall(i in I, j in J : ok[i][j] == 0)
    ctFix: x[i][j] == 0;
}
"""
    MATHPROG = """param n integer;
param m integer;
set I := 1..n;
set J := 1..m;
param ok{I, J};
param cost{I, J};
var x{I, J} >= 0;
minimize total: sum{i in I, j in J} cost[i, j] * x[i, j];
s.t. ctOne{i in I}: sum{j in J} x[i, j] = 1;
s.t. ctFix{i in I, j in J: ok[i, j] == 0}: x[i, j] = 0;
end;
"""
    M = 10

    def __init__(self, columns, seed=DEFAULT_SEED):
        self.n, self.m = max(1, round(columns / self.M)), self.M
        rng = _rng(self.name, seed)
        self.ok = (rng.random((self.n, self.m)) < 0.6).astype(np.int64)
        self.ok[:, 0] = 1
        self.cost = rng.integers(1, 30, (self.n, self.m))
        self.columns = self.n * self.m
        self.rows = self.n + int((self.ok == 0).sum())

    def opl_data(self):
        return "n = %d;\nm = %d;\nok = %s;\ncost = %s;\n" % (self.n, self.m, _opl_matrix(self.ok), _opl_matrix(self.cost))

    def mathprog_data(self):
        i_s, j_s = _seq(self.n), _seq(self.m)
        return ("data;\nparam n := %d;\nparam m := %d;\n" % (self.n, self.m)
                + _mathprog_matrix("ok", self.ok, i_s, j_s) + _mathprog_matrix("cost", self.cost, i_s, j_s) + "end;\n")


class Dexprs(_Form):
    """Indexed dexprs in rows and the objective: load[i] and spend[i] over w[i][j] * x[i][j]."""
    name = "dexprs"
    OPL = """int n = ...;
int m = ...;
range I = 1..n;
range J = 1..m;
int w[I][J] = ...;
int cost[I][J] = ...;
int cap[I] = ...;
dvar float+ x[I][J];
dexpr float load[i in I] = sum(j in J) w[i][j] * x[i][j];
dexpr float spend[i in I] = sum(j in J) cost[i][j] * x[i][j];
maximize sum(i in I) (load[i] - spend[i]);
subject to {
  forall(i in I)
    ctLoad: load[i] <= cap[i];
}
"""
    MATHPROG = """param n integer;
param m integer;
set I := 1..n;
set J := 1..m;
param w{I, J};
param cost{I, J};
param cap{I};
var x{I, J} >= 0;
maximize total: sum{i in I} (sum{j in J} w[i, j] * x[i, j] - sum{j in J} cost[i, j] * x[i, j]);
s.t. ctLoad{i in I}: sum{j in J} w[i, j] * x[i, j] <= cap[i];
end;
"""
    M = 10

    def __init__(self, columns, seed=DEFAULT_SEED):
        self.n, self.m = max(1, round(columns / self.M)), self.M
        rng = _rng(self.name, seed)
        self.w = rng.integers(2, 12, (self.n, self.m))
        self.cost = rng.integers(1, 10, (self.n, self.m))
        self.cap = rng.integers(20, 60, self.n)
        self.columns = self.n * self.m
        self.rows = self.n

    def opl_data(self):
        return "n = %d;\nm = %d;\nw = %s;\ncost = %s;\ncap = %s;\n" % (
            self.n, self.m, _opl_matrix(self.w), _opl_matrix(self.cost), _opl_list(self.cap))

    def mathprog_data(self):
        i_s, j_s = _seq(self.n), _seq(self.m)
        return ("data;\nparam n := %d;\nparam m := %d;\n" % (self.n, self.m)
                + _mathprog_matrix("w", self.w, i_s, j_s) + _mathprog_matrix("cost", self.cost, i_s, j_s)
                + _mathprog_vector("cap", i_s, self.cap) + "end;\n")


class Assignment(_Form):
    """Generalised assignment over text keys, the data as keyed mappings."""
    name = "assignment"
    integer = True
    OPL = """{string} Agents = ...;
{string} Jobs = ...;
int cost[Agents][Jobs] = ...;
int size[Agents][Jobs] = ...;
int cap[Agents] = ...;
dvar boolean x[Agents][Jobs];
minimize sum(a in Agents, j in Jobs) cost[a][j] * x[a][j];
subject to {
  forall(j in Jobs)
    ctAssign: sum(a in Agents) x[a][j] == 1;
  forall(a in Agents)
    ctCap: sum(j in Jobs) size[a][j] * x[a][j] <= cap[a];
}
"""
    MATHPROG = """set Agents;
set Jobs;
param cost{Agents, Jobs};
param size{Agents, Jobs};
param cap{Agents};
var x{Agents, Jobs} binary;
minimize total: sum{a in Agents, j in Jobs} cost[a, j] * x[a, j];
s.t. ctAssign{j in Jobs}: sum{a in Agents} x[a, j] = 1;
s.t. ctCap{a in Agents}: sum{j in Jobs} size[a, j] * x[a, j] <= cap[a];
end;
"""
    AGENTS = 20

    def __init__(self, columns, seed=DEFAULT_SEED):
        self.na = self.AGENTS
        self.nj = max(1, round(columns / self.na))
        rng = _rng(self.name, seed)
        self.cost = rng.integers(1, 50, (self.na, self.nj))
        self.size = rng.integers(1, 10, (self.na, self.nj))
        self.cap = np.full(self.na, int(self.size.mean() * self.nj / self.na * 2) + 10)
        self.columns = self.na * self.nj
        self.rows = self.nj + self.na

    def _names(self):
        return ["A%d" % i for i in range(1, self.na + 1)], ["J%d" % j for j in range(1, self.nj + 1)]

    def opl_data(self):
        agents, jobs = self._names()

        def mapping(rows):
            return "#[\n" + ",\n".join('"%s": #[%s]#' % (a, ", ".join('"%s": %d' % (j, v) for j, v in zip(jobs, r)))
                                       for a, r in zip(agents, rows.tolist())) + "\n]#"
        return "Agents = {%s};\nJobs = {%s};\ncost = %s;\nsize = %s;\ncap = #[%s]#;\n" % (
            ", ".join('"%s"' % a for a in agents), ", ".join('"%s"' % j for j in jobs), mapping(self.cost),
            mapping(self.size), ", ".join('"%s": %d' % (a, v) for a, v in zip(agents, self.cap.tolist())))

    def mathprog_data(self):
        agents, jobs = self._names()
        return ("data;\nset Agents := %s;\nset Jobs := %s;\n" % (" ".join(agents), " ".join(jobs))
                + _mathprog_matrix("cost", self.cost, agents, jobs) + _mathprog_matrix("size", self.size, agents, jobs)
                + _mathprog_vector("cap", agents, self.cap) + "end;\n")


class Scalar(_Form):
    """A generated scalar model, as a program writes one: a statement per row with every
    coefficient and bound written out (the objective over data: one long sum would nest deeper
    than the parser allows)."""
    name = "scalar"

    def __init__(self, columns, seed=DEFAULT_SEED):
        self.n = max(2, int(columns))
        rng = _rng(self.name, seed)
        self.c = rng.integers(1, 20, self.n)
        self.a = rng.integers(1, 9, (self.n, 2))
        self.rhs = rng.integers(1, 50, self.n)
        self.columns = self.n
        self.rows = self.n

    def _rows(self):
        n, a, rhs = self.n, self.a.tolist(), self.rhs.tolist()
        return "\n".join("ct%d: %d * x[%d] + %d * x[%d] >= %d;" % (k, a[k - 1][0], k, a[k - 1][1], k % n + 1, rhs[k - 1])
                         for k in range(1, n + 1))

    @property
    def OPL(self):
        return ("int n = ...;\nint c[1..n] = ...;\ndvar float+ x[1..n];\nminimize sum(i in 1..n) c[i] * x[i];\n"
                "subject to {\n%s\n}\n" % self._rows())

    @property
    def MATHPROG(self):
        return ("param n integer;\nparam c{1..n};\nvar x{1..n} >= 0;\nminimize total: sum{i in 1..n} c[i] * x[i];\n"
                "%s\nend;\n" % "\n".join("s.t. " + r for r in self._rows().split("\n")))

    def opl_data(self):
        return "n = %d;\nc = %s;\n" % (self.n, _opl_list(self.c))

    def mathprog_data(self):
        return "data;\nparam n := %d;\n%send;\n" % (self.n, _mathprog_vector("c", _seq(self.n), self.c))


FORMS = (TupleCost, Precedence, Implications, Counts, FacilityLink, FacilityLinkScaled, BoolLinks, Conditional,
         FilteredFix, Dexprs, Assignment, Scalar)

FAMILIES = {f.name: f for f in (Transport, Facility, Production)}
FAMILIES.update((f.name, f) for f in FORMS)


# ---- network: a balance row per node over the arcs leaving and entering it (string and int fields)

class NetworkText:
    """Minimum-cost flow over a set of arc tuples: one column and one capacity row per arc, one
    balance row per node written with the filtered sums `a.from == n` and `a.to == n`. Eight arcs
    leave every node: the ring arc to the next node (so every supply can reach every demand) and
    seven to other nodes at distinct random offsets. Node names are texts."""
    name = "network"
    integer = False
    ARCS_PER_NODE = 8
    FIELD = "string"

    OPL_TEMPLATE = """// Minimum-cost flow: a balance row per node over the arcs leaving and entering it.
tuple Arc {
  %(field)s from;
  %(field)s to;
  float cost;
  float cap;
}
{%(field)s} Nodes = ...;
{Arc} Arcs = ...;
float net[Nodes] = ...;

dvar float+ flow[Arcs];

minimize sum(a in Arcs) a.cost * flow[a];

subject to {
  forall(a in Arcs)
    ctCap: flow[a] <= a.cap;
  forall(n in Nodes)
    ctBal: sum(a in Arcs : a.from == n) flow[a] - sum(a in Arcs : a.to == n) flow[a] == net[n];
}
"""

    MATHPROG = """set Nodes;
set Arcs within Nodes cross Nodes;
param cost{Arcs};
param cap{Arcs};
param net{Nodes};
var flow{Arcs} >= 0;
minimize total: sum{(i, j) in Arcs} cost[i, j] * flow[i, j];
s.t. ctCap{(i, j) in Arcs}: flow[i, j] <= cap[i, j];
s.t. ctBal{n in Nodes}: sum{(i, j) in Arcs : i == n} flow[i, j] - sum{(i, j) in Arcs : j == n} flow[i, j] = net[n];
end;
"""

    def __init__(self, columns, seed=DEFAULT_SEED):
        self.OPL = self.OPL_TEMPLATE % {"field": self.FIELD}
        k = self.ARCS_PER_NODE
        self.n = max(k + 1, round(columns / k))
        rng = _rng(self.name, seed)
        # Offsets 1 (the ring) and seven distinct others in 2..n-1, per node.
        offsets = np.empty((self.n, k), dtype=np.int64)
        offsets[:, 0] = 1
        for i in range(self.n):
            offsets[i, 1:] = 2 + rng.choice(self.n - 2, size=k - 1, replace=False)
        self.tail = np.repeat(np.arange(self.n), k)
        self.head = (self.tail + offsets.ravel()) % self.n
        self.cost = rng.integers(1, 50, size=self.n * k)
        self.cap = rng.integers(5, 40, size=self.n * k)
        self.cap[::k] = 10 ** 6  # the ring carries whatever the other arcs cannot
        # Supplies and demands of a few units each, summing to zero.
        net = rng.integers(-5, 6, size=self.n)
        net[-1] -= net.sum()
        self.net = net
        self.columns = self.n * k
        self.rows = self.n * k + self.n

    def _node(self, i):
        return '"n%d"' % (i + 1)

    def _mp_node(self, i):
        return "n%d" % (i + 1)

    def opl_data(self):
        arcs = ", ".join("<%s, %s, %d, %d>" % (self._node(i), self._node(j), c, u) for i, j, c, u in zip(
            self.tail.tolist(), self.head.tolist(), self.cost.tolist(), self.cap.tolist()))
        return "Nodes = {%s};\nArcs = {%s};\nnet = %s;\n" % (
            ", ".join(self._node(i) for i in range(self.n)), arcs, _opl_list(self.net))

    def mathprog_data(self):
        nodes = [self._mp_node(i) for i in range(self.n)]
        pairs = list(zip(self.tail.tolist(), self.head.tolist()))
        return ("data;\nset Nodes := %s;\n" % " ".join(nodes)
                + "set Arcs := %s;\n" % " ".join("(%s,%s)" % (nodes[i], nodes[j]) for i, j in pairs)
                + "param : cost cap :=\n" + "\n".join("%s %s %d %d" % (nodes[i], nodes[j], c, u) for (i, j), c, u in zip(
                    pairs, self.cost.tolist(), self.cap.tolist())) + ";\n"
                + _mathprog_vector("net", nodes, self.net) + "end;\n")

    def matrices(self):
        m = self.columns
        col = np.arange(m)
        a_ub = _coo(col, col, np.ones(m), (m, m))
        a_eq = _coo(np.concatenate([self.tail, self.head]), np.concatenate([col, col]),
                    np.concatenate([np.ones(m), -np.ones(m)]), (self.n, m))
        return dict(c=self.cost.astype(float), A_ub=a_ub, b_ub=self.cap.astype(float), A_eq=a_eq,
                    b_eq=self.net.astype(float), bounds=(0, None), integrality=None)


class NetworkInt(NetworkText):
    """The network family with whole-number node names in the tuple fields."""
    name = "network_int"
    FIELD = "int"

    def _node(self, i):
        return "%d" % (i + 1)

    def _mp_node(self, i):
        return "%d" % (i + 1)


FAMILIES[NetworkText.name] = NetworkText
FAMILIES[NetworkInt.name] = NetworkInt


def direct(family, columns, seed, solve):
    """The direct build (and solve) of one instance, timed from inside: the child's own view."""
    t0 = time.perf_counter()
    import scipy.sparse  # noqa: F401  (timed apart from the build)
    if solve:
        from scipy.optimize import linprog
    ti = time.perf_counter()
    inst = FAMILIES[family](columns, seed)
    t1 = time.perf_counter()
    mats = inst.matrices()
    t2 = time.perf_counter()
    n_ub = 0 if mats["A_ub"] is None else mats["A_ub"].shape[0]
    n_eq = 0 if mats["A_eq"] is None else mats["A_eq"].shape[0]
    nnz = sum(0 if mats[k] is None else mats[k].nnz for k in ("A_ub", "A_eq"))
    out = {"columns": len(mats["c"]), "rows": n_ub + n_eq, "nonzeros": nnz,
           "import_s": ti - t0, "data_s": t1 - ti, "build_s": t2 - t1}
    if solve:
        res = linprog(mats["c"], A_ub=mats["A_ub"], b_ub=mats["b_ub"], A_eq=mats["A_eq"], b_eq=mats["b_eq"],
                      bounds=mats["bounds"], integrality=mats["integrality"], method="highs")
        out.update(solve_s=time.perf_counter() - t2, status=int(res.status),
                   objective=float(res.fun) if res.status == 0 else None)
    return out


def main(argv):
    if len(argv) < 3 or argv[0] != "direct" or argv[1] not in FAMILIES:
        sys.exit("usage: families.py direct {%s} COLUMNS [--seed S] [--solve]" % ",".join(FAMILIES))
    seed = int(argv[argv.index("--seed") + 1]) if "--seed" in argv else DEFAULT_SEED
    print(json.dumps(direct(argv[1], int(float(argv[2])), seed, "--solve" in argv)))


if __name__ == "__main__":
    main(sys.argv[1:])
