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


FAMILIES = {f.name: f for f in (Transport, Facility, Production)}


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
