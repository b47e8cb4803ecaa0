"""The solve policy of the SciPy back end: one home for both solve paths.

The fast runner imports this file; a generated script carries, between two marker lines, the
sections its model can reach: common, mip (a MIP), open (an objective open along some column: an
"infeasible or unbounded" verdict is possible), walls (the model has walls), linprog; never highs.
A section runs from its "# [section NAME]" line to the next one; the script carries its text
verbatim, without the section lines. An attempt is a callable attempt(problem, options, limit)
returning an Answer in linprog's terms, or None when less than least_attempt seconds are left.

TOLERANCES (the compilers' numbers are in tessel/model_tree/solver_constants.h; a test keeps the
shared ones equal):
  default_big_m, bool_eps, strict_margin - the compilers' big-M of a side nothing bounds (a wall),
      the truth-column rows' tolerance and a strict row's margin off a lattice.
  check_absolute, check_relative, check_scale - the answer check: a row holds within
      check_absolute times its largest coefficient of a continuous column, plus check_relative of
      its continuous activity, plus check_scale of its magnitude. A rounded integer's term is
      exact (1e-6 of an M of 3e6 would be a slack of 3); a row over whole columns alone is held to
      1e-9 (its scale 1e-3); 1e-9 of an M of 1e4 swallowed a margin of 1e-5, hence 1e-12.
  bound_absolute, bound_relative - a column holds its bounds within this.
  tight_tolerance - HiGHS's feasibility tolerances of the tight re-solve.
  better - an objective lower by this (relative) is better.
  mip_gap - HiGHS's default relative MIP gap: a re-solved answer as good as the first within it.
  fraction - an integer column this far off its value (times its largest coefficient) moves a row.
  wall_slack - a row this close to its wall (relative to its rhs) is on it.
  wall_factor, wall_rounds, wall_growth_rounds - a wall's M is raised by wall_factor each round, at
      most wall_rounds times; an objective that grows on the wall wall_growth_rounds times in a
      row (or through every round) is UNBOUNDED.
  resolve_floor - without a deadline a re-solve gets ten times the time so far, at least this.
  least_attempt - an attempt with less time than this left is not started.

KNOWN_FAULTS, by package and release range [from, to), measured on tests/fixtures/solver/cases.tsv:
  'presolve' - wrong optima, false verdicts and aborts out of presolve on LPs and MIPs: every
      solve goes without it (a MIP: presolved first, then a solve without it decides).
  'mip_presolve' - one presolved MIP solve can miss the optimum or call a sound model infeasible:
      a confirming solve without presolve runs beside it and the better answer that holds wins.
      SciPy 1.15.3 and highspy 1.8.1 (the same HiGHS): presolve_mip_wrong_optimum 1-4 and
      presolve_false_infeasible3 wrong, solve_error_infeasible a solve error; SciPy 1.17.1 and
      highspy 1.15.1: the three presolve_bigm_* wrong. highspy 1.16.1 is right on every row.
"""
# [section common]
import time
import warnings

import numpy as np

TOLERANCES = {
    'default_big_m': 1e6, 'bool_eps': 1e-6, 'strict_margin': 1e-5,
    'check_absolute': 1e-6, 'check_relative': 1e-9, 'check_scale': 1e-12,
    'bound_absolute': 1e-6, 'bound_relative': 1e-9, 'tight_tolerance': 1e-10, 'better': 1e-9,
    'mip_gap': 1e-4, 'fraction': 1e-9, 'wall_slack': 1e-6, 'wall_factor': 10.0, 'wall_rounds': 4,
    'wall_growth_rounds': 3, 'resolve_floor': 10.0, 'least_attempt': 0.01,
}
KNOWN_FAULTS = [('scipy', (0, 0), (1, 15), 'presolve'), ('scipy', (1, 15), (1, 18), 'mip_presolve'),
                ('highspy', (0, 0), (1, 16), 'mip_presolve')]

def release_faults(package, version):
    try:
        have = tuple(int(part) for part in str(version).split('.')[:2])
    except ValueError:
        return set()
    return {fault for name, low, high, fault in KNOWN_FAULTS if name == package and low <= have < high}

class Rows:
    # One kind of rows as triplets, row numbers ascending, beside its right-hand sides.
    def __init__(self, r, col, val, rhs, both):
        self.r, self.col = np.asarray(r, dtype=np.int64), np.asarray(col, dtype=np.int64)
        self.val, self.rhs = np.asarray(val, dtype=float), np.asarray(rhs, dtype=float).reshape(-1)
        self.both, self.matrix = both, None

    def __len__(self):
        return len(self.rhs)

    def sums(self, weights):
        return np.bincount(self.r, weights=weights, minlength=len(self.rhs))

    def maxima(self, weights):
        # Each row's largest of non-negative weights, 0 for a row without entries.
        out = np.zeros(len(self.rhs))
        if len(self.r):
            starts = np.flatnonzero(np.concatenate(([True], self.r[1:] != self.r[:-1])))
            out[self.r[starts]] = np.maximum.reduceat(weights, starts)
        return out

class Problem:
    # Minimise c x over lower <= x <= upper, ub rows <= rhs, eq rows == rhs; whole: integer columns.
    def __init__(self, c, lower, upper, whole, ub, eq, walls=None):
        self.c = np.asarray(c, dtype=float)
        self.lower = np.nan_to_num(np.asarray(lower, dtype=float), nan=-np.inf)
        self.upper = np.nan_to_num(np.asarray(upper, dtype=float), nan=np.inf)
        self.whole, self.ub, self.eq = np.asarray(whole) != 0, ub, eq
        self.walls = None if walls is None else np.asarray(walls, dtype=float).reshape(-1, 3)
        self.mip = bool(self.whole.any())

    def but(self, **change):
        p = object.__new__(Problem)
        p.__dict__.update(self.__dict__, **change)
        return p

class Answer:
    def __init__(self, status, message, x=None, fun=None, nit=0, crossover_nit=None, mip_gap=None):
        self.status, self.success, self.message, self.x, self.fun = status, status == 0, message, x, fun
        self.nit, self.crossover_nit, self.mip_gap = nit, crossover_nit, mip_gap

class Budget:
    # One deadline (a time.time() value, or None) for every attempt of one solve together.
    def __init__(self, deadline=None):
        self.deadline, self.start = deadline, time.time()

    def first(self):
        return None if self.deadline is None else max(self.deadline - time.time(), TOLERANCES['least_attempt'])

    def again(self):
        if self.deadline is None:
            return max(TOLERANCES['resolve_floor'], 10 * (time.time() - self.start))
        return self.deadline - time.time()

def open_verdict(res):
    return res.status == 4 and 'unbounded or infeasible' in str(res.message).lower()

def said_infeasible(res):
    return res.status == 2 and 'infeasible' in str(res.message).lower()

def better(a, b):
    return a.status == 0 and (b.status != 0 or a.fun < b.fun - TOLERANCES['better'] * max(1.0, abs(b.fun)))

def point_holds(p, x):
    # The point, its integer columns rounded, where it meets every bound and row; else None.
    t = TOLERANCES
    if x is None or np.shape(x) != p.c.shape:
        return None
    x = np.array(x, dtype=float)
    mixed = bool(p.whole.any())
    if mixed:
        x[p.whole] = np.round(x[p.whole]) + 0.0  # + 0.0: no -0.0 in the answer
    slack = t['bound_absolute'] + t['bound_relative'] * np.abs(x)
    if np.any(x < p.lower - slack) or np.any(x > p.upper + slack):
        return None
    for rows in (p.ub, p.eq):
        if len(rows) == 0:
            continue
        at = x[rows.col]
        gap = rows.sums(rows.val * at) - rows.rhs
        size = np.abs(rows.val)
        # Without integer columns every term is continuous: one sum serves both.
        free = size * ~p.whole[rows.col] if mixed else size
        scale = rows.maxima(free)
        scale[scale == 0] = 1e-3
        at = np.abs(at)
        total = rows.sums(size * at)
        room = t['check_absolute'] * scale + t['check_relative'] * (rows.sums(free * at) if mixed else total) + \
            t['check_scale'] * np.maximum(np.abs(rows.rhs), total)
        if np.any((np.abs(gap) if rows.both else gap) > room):
            return None
    return x

def with_point(p, res, x):
    res.x, res.fun = x, float(np.dot(p.c, x))
    return res

def tight_answer(attempt, p, budget):
    # Without presolve and with HiGHS's tightest tolerances: a row missed by less than 1e-7, or an
    # integer column 1e-8 off its value, may be what the answer lived on.
    tight = TOLERANCES['tight_tolerance']
    return attempt(p, {'presolve': False, 'primal_feasibility_tolerance': tight,
                       'mip_feasibility_tolerance': tight}, budget.again())

def held_answer(attempt, p, res, others, budget, refused=()):
    # The first answer whose point holds, else res as an ERROR; where the check refused a better
    # objective, the tight re-solve is tried before a worse answer is reported.
    if res.status != 0:
        return res
    refused, tight_tried = list(refused), False
    for r in [res] + others + ['tight'] + (['fixed', 'away'] if p.mip else []):
        if r == 'tight':
            r, tight_tried = tight_answer(attempt, p, budget), True
        elif isinstance(r, str):
            r = integer_answer(attempt, p, res, r, budget)
        if r is None or r.status != 0:
            continue
        x = point_holds(p, r.x)
        if x is None:
            refused.append(r)
            continue
        r = with_point(p, r, x)
        best = min((f for f in refused if better(f, r)), key=lambda f: f.fun, default=None)
        if best is not None and not tight_tried:
            t = tight_answer(attempt, p, budget)
            y = point_holds(p, t.x) if t is not None and t.status == 0 else None
            if y is not None and better(with_point(p, t, y), r):
                r = t
        if best is not None and p.mip and better(best, r):
            r = past_fractions(attempt, p, best, r, budget)
        return r
    res.status, res.success = 4, False
    res.message = 'no answer of the solver meets every row within its tolerance: ' + str(res.message)
    return res

def solve_problem(attempt, p, budget, faults=frozenset()):
    # One presolved solve; another only where a release's fault or the answer check asks for it.
    old = 'presolve' in faults
    res = first = attempt(p, {'presolve': False} if old and not p.mip else {}, budget.first())
    refused = []
    if p.mip and (old or 'mip_presolve' in faults):
        res = confirmed_answer(attempt, p, res, old, refused, budget)
    # A presolve can end a sound model in a solve error; a solve without it decides.
    if res.status == 4 and not open_verdict(res):
        res = attempt(p, {'presolve': False}, budget.again()) or res
    res = held_answer(attempt, p, res, [first] if first is not res else [], budget, refused)
    return past_walls(attempt, p, res, budget) if p.walls is not None and len(p.walls) else res

def probed_status(attempt, p, status_str, budget, faults):
    # Carried where the objective is bounded along every column: such a model cannot be unbounded,
    # so "infeasible or unbounded" is infeasible. The open section's probe replaces this one.
    return 'INFEASIBLE'

def settled_status(attempt, p, res, status_str, budget, faults=frozenset()):
    # A model error also ends with status 2: only the solver's own infeasible verdict is a proof.
    if res.status == 2 and not said_infeasible(res):
        return 'ERROR'
    return probed_status(attempt, p, status_str, budget, faults) if open_verdict(res) else status_str

# [section mip]
def confirmed_answer(attempt, p, res, old, refused, budget):
    # A solve without presolve beside the presolved res: on an old release it decides; else the
    # better answer wins, one that breaks a row beside a big M with its integer columns held.
    confirm = attempt(p, {'presolve': False}, budget.again())
    if confirm is None:
        return res
    if old:
        return confirm if confirm.status in (0, 3) or said_infeasible(confirm) else res
    if better(confirm, res):
        held = confirm if point_holds(p, confirm.x) is not None else fixed_answer(attempt, p, confirm, budget)
        if held is None:
            # Its integer columns a fraction off their values (-1e-6 beside a coefficient of 1e6
            # met a row the presolved solve called infeasible): held past the fractions.
            held = away_answer(attempt, p, confirm, budget, bar=res.fun if res.status == 0 else np.inf)
        if held is not None and better(held, res):
            return held
        refused.append(confirm)
    return res

def integer_answer(attempt, p, res, kind, budget):
    # 'fixed': res's integer columns held, unless worse than the solver's objective where the
    # point past its fractions is not; 'away': that point.
    if kind == 'away':
        return away_answer(attempt, p, res, budget)
    r = fixed_answer(attempt, p, res, budget)
    if r is not None and r.fun > res.fun + TOLERANCES['mip_gap'] * max(1.0, abs(res.fun)):
        away = away_answer(attempt, p, res, budget)
        r = away if away is not None and away.fun < r.fun else r
    return r

def past_fractions(attempt, p, best, r, budget):
    # A SciPy that does not pass the tight tolerances on: the better point past its fractions.
    away = away_answer(attempt, p, best, budget, bar=r.fun)
    return away if away is not None and better(away, r) else r

def fixed_answer(attempt, p, res, budget):
    # The continuous columns solved again with the integer ones held at res's rounded values.
    x = np.round(np.asarray(res.x, dtype=float))
    lower, upper = p.lower.copy(), p.upper.copy()
    lower[p.whole] = upper[p.whole] = x[p.whole]
    r = attempt(p.but(lower=lower, upper=upper, mip=False), {'presolve': False}, budget.again())
    y = point_holds(p, r.x) if r is not None and r.status == 0 else None
    if y is None:
        return None
    r.mip_gap = res.mip_gap
    return with_point(p, r, y)

def away_answer(attempt, p, res, budget, bar=None):
    # HiGHS can meet a row by an integer column a fraction off its value (a flag at 3e-12 beside
    # M = 3e6 meets a margin of 1e-5): such columns held at their next value past the fraction, for a
    # few rounds; the answer as good as res within the MIP gap (or, given bar, at most bar).
    size = np.zeros(len(p.c))
    for rows in (p.ub, p.eq):
        np.maximum.at(size, rows.col, np.abs(rows.val))
    lower, upper = p.lower.copy(), p.upper.copy()
    r = res
    for _ in range(4):
        v = np.asarray(r.x, dtype=float)
        x = np.round(v)
        moved = p.whole & (size * np.abs(v - x) > TOLERANCES['fraction'])
        t = x[moved] + np.sign(v - x)[moved]
        if not moved.any() or np.any(t < p.lower[moved]) or np.any(t > p.upper[moved]):
            return None
        lower[moved] = upper[moved] = t
        r = attempt(p.but(lower=lower.copy(), upper=upper.copy()), {'presolve': False}, budget.again())
        if r is None or r.status != 0:
            return None
        y = point_holds(p, r.x)
        if y is not None:
            r = with_point(p, r, y)
            if bar is None:
                bar = res.fun + TOLERANCES['mip_gap'] * max(1.0, abs(res.fun))
            return r if r.fun <= bar else None
    return None

# [section open]
def probed_status(attempt, p, status_str, budget, faults):
    # "Infeasible or unbounded" left open: whether any point is feasible decides it. The probe's
    # presolve can end in a numerical error (seen on a free integer row), and a release whose MIP
    # presolve is faulty calls sound MIPs infeasible: one search without presolve then decides.
    zero = p.but(c=np.zeros(len(p.c)))
    probe = attempt(zero, {'presolve': False} if 'presolve' in faults and not p.mip else {}, budget.again())
    if probe is not None and (probe.status not in (0, 2) or
                              (said_infeasible(probe) and p.mip and 'mip_presolve' in faults)):
        probe = attempt(zero, {'presolve': False}, budget.again()) or probe
    if probe is not None and said_infeasible(probe):
        return 'INFEASIBLE'
    if probe is not None and probe.status == 0:
        return 'UNBOUNDED'
    return status_str

# [section walls]
def wall_rows(p):
    # Each wall of an ub row: its row, M, multiple of M in the rhs, the row's slice and its flags.
    ub = p.ub
    start = np.searchsorted(ub.r, np.arange(len(ub) + 1))
    for r, M, beta in p.walls[p.walls[:, 0] < len(ub)]:
        part = slice(start[int(r)], start[int(r) + 1])
        yield int(r), M, beta, part, np.abs(np.abs(ub.val[part]) - M) <= 1e-9 * M

def on_wall(p, x):
    # Whether x lies on a wall (a big-M standing for a side without a bound) that its flags relax;
    # a row over whole columns is on it short of it by less than one step of them.
    ub = p.ub
    act = ub.sums(ub.val * x[ub.col])
    for r, M, beta, part, flags in wall_rows(p):
        cols, vals = ub.col[part], ub.val[part]
        if beta - np.dot(vals[flags], np.round(x[cols[flags]])) / M < 1 - 1e-9:
            continue
        s, step = ub.rhs[r] - act[r], np.abs(vals[~flags & p.whole[cols]])
        if s <= TOLERANCES['wall_slack'] * max(1.0, abs(ub.rhs[r])) or (step.size > 0 and s < step.max()):
            return True
    return False

def raised_walls(p, k):
    # The rows with every wall's M times k: its flags' coefficients and its multiple in the rhs.
    ub = p.ub
    val, rhs = ub.val.copy(), ub.rhs.copy()
    for r, M, beta, part, flags in wall_rows(p):
        val[part][flags] *= k
        rhs[r] += (k - 1) * M * beta
    walls = p.walls[p.walls[:, 0] < len(ub)].copy()
    walls[:, 1] *= k
    return p.but(ub=Rows(ub.r, ub.col, val, rhs, False), walls=walls)

def past_walls(attempt, p, res, budget):
    # An answer on a wall is solved again with the walls' M raised and the flags free, until the
    # answer leaves the wall (the optimum) or the objective keeps growing with M (UNBOUNDED). An
    # answer off every wall may leave a wall's flags shut where opening them past the wall does
    # better (a side capped only by the wall): one solve with the walls raised tells.
    if res.status != 0 or len(p.ub) == 0:
        return res
    off = not on_wall(p, res.x)
    best, grew, k, t = res, 0, 1.0, TOLERANCES
    for _ in range(t['wall_rounds']):
        k *= t['wall_factor']
        q = raised_walls(p, k)
        r = attempt(q, {}, budget.again())
        if r is not None and (r.status == 3 or open_verdict(r)):
            return unbounded_answer(r)
        x = point_holds(q, r.x) if r is not None and r.status == 0 else None
        if x is None and r is not None and grew + 1 >= t['wall_growth_rounds'] and better(r, best):
            # Past what the check can hold at this M, and the objective still follows M.
            return unbounded_answer(best)
        if x is None or with_point(q, r, x).fun > best.fun + t['better'] * max(1.0, abs(best.fun)):
            return best
        grows = better(r, best)
        if off and not grows:
            return res
        off = False
        best = r
        grew = grew + 1 if grows else 0
        if not on_wall(q, x) or not grows:
            return r
        if grew >= t['wall_growth_rounds']:
            return unbounded_answer(r)
    return unbounded_answer(best)

def unbounded_answer(r):
    return Answer(3, 'unbounded: past the big-M that stands for a side without a bound (' + str(r.message) + ')',
                  nit=r.nit, crossover_nit=r.crossover_nit)

# [section linprog]
def linprog_attempt(p, options, limit):
    # SciPy's linprog (HiGHS); each set of rows is made sparse once.
    from scipy.optimize import linprog
    from scipy.sparse import csr_matrix
    if limit is not None and limit < TOLERANCES['least_attempt']:
        return None
    options = dict(options, **({} if limit is None else {'time_limit': float(limit)}))
    kinds = []
    for rows in (p.ub, p.eq):
        if len(rows) and rows.matrix is None:
            rows.matrix = csr_matrix((rows.val, (rows.r, rows.col)), shape=(len(rows), len(p.c)))
        kinds += [rows.matrix, rows.rhs] if len(rows) else [None, None]
    more = {'integrality': p.whole.astype(np.uint8)} if p.mip else {}
    with warnings.catch_warnings():
        # A SciPy that does not pass an option on warns and solves without it.
        warnings.simplefilter('ignore')
        r = linprog(p.c, A_ub=kinds[0], b_ub=kinds[1], A_eq=kinds[2], b_eq=kinds[3], method='highs',
                    bounds=np.column_stack((p.lower, p.upper)), options=options, **more)
    return Answer(r.status, r.message, None if r.x is None else np.asarray(r.x, dtype=float), r.fun, r.nit,
                  getattr(r, 'crossover_nit', None), getattr(r, 'mip_gap', None) if p.mip else None)

def script_solve(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, walls=None):
    # The exported script's solve: linprog, with the re-solves its SciPy release needs.
    import scipy
    kinds = []
    for A, b, both in ((A_ub, b_ub, False), (A_eq, b_eq, True)):
        coo = A.tocoo() if A is not None and len(b) else None
        order = np.argsort(coo.row, kind='stable') if coo is not None else []
        kinds.append(Rows(coo.row[order], coo.col[order], coo.data[order], b, both) if coo is not None else
                     Rows([], [], [], [], both))
        kinds[-1].matrix = A if coo is not None else None
    lim = np.array([[-np.inf if lo is None else lo, np.inf if hi is None else hi] for lo, hi in bounds],
                   dtype=float).reshape(len(c), 2)
    p = Problem(c, lim[:, 0], lim[:, 1], integrality, kinds[0], kinds[1], walls)
    budget, faults = Budget(globals().get('solve_deadline')), release_faults('scipy', scipy.__version__)
    res = solve_problem(linprog_attempt, p, budget, faults)
    res.settle = lambda status_str: settled_status(linprog_attempt, p, res, status_str, budget, faults)
    return res

# [section highs]
# linprog's status code and message text of each HiGHS model status.
HIGHS_MESSAGES = {
    0: (4, ''), 1: (4, ''), 2: (2, ''), 3: (4, ''), 4: (4, ''), 5: (4, ''), 6: (4, ''),
    7: (0, 'Optimization terminated successfully. '), 8: (2, 'The problem is infeasible. '),
    9: (4, 'The problem is unbounded or infeasible. '), 10: (3, 'The problem is unbounded. '),
    11: (4, ''), 12: (4, ''), 13: (1, 'Time limit reached. '), 14: (1, 'Iteration limit reached. '),
}

def highs_text(code, said):
    known = HIGHS_MESSAGES.get(code)
    return '%s(HiGHS Status %d: %s)' % ('The HiGHS status code was not recognized. ' if known is None else known[1],
                                        code, said)

def highs_attempt_maker(highspy):
    # An attempt through the HiGHS project's own package, handed the arrays as they are: the rows
    # row-wise (row numbers ascending), ub rows above eq rows; the answer in linprog's terms.
    kinds = highspy.HighsModelStatus
    cache = {}

    def matrix(p):
        key = (id(p.ub), id(p.eq))
        if key not in cache:
            m_ub, m_eq = len(p.ub), len(p.eq)
            counts = np.concatenate((np.bincount(p.ub.r, minlength=m_ub), np.bincount(p.eq.r, minlength=m_eq)))
            start = np.zeros(m_ub + m_eq + 1, dtype=np.int32)
            np.cumsum(counts, out=start[1:])
            cache.clear()
            cache[key] = (start[:-1], np.concatenate((p.ub.col, p.eq.col)).astype(np.int32),
                          np.concatenate((p.ub.val, p.eq.val)), np.concatenate((np.full(m_ub, -np.inf), p.eq.rhs)),
                          np.concatenate((p.ub.rhs, p.eq.rhs)))
        return cache[key]

    def attempt(p, options, limit):
        if limit is not None and limit < TOLERANCES['least_attempt']:
            return None
        start, index, value, row_lower, row_upper = matrix(p)
        h = highspy.Highs()
        h.setOptionValue('output_flag', False)
        for key, val in options.items():
            h.setOptionValue(key, ('on' if val else 'off') if key == 'presolve' else val)
        if limit is not None:
            h.setOptionValue('time_limit', float(limit))
        # All zeros for an LP: this binding misreads an empty integrality array.
        whole = p.whole.astype(np.int32) if p.mip else np.zeros(len(p.c), dtype=np.int32)
        if h.passModel(len(p.c), len(row_lower), len(value), 2, 1, 0.0, p.c, p.lower, p.upper, row_lower, row_upper,
                       start, index, value, whole) == highspy.HighsStatus.kError:
            return Answer(2, highs_text(int(kinds.kModelError), h.modelStatusToString(kinds.kModelError)))
        run = h.run()
        status = h.getModelStatus()
        code, info, said = int(status), h.getInfo(), h.modelStatusToString(status)
        scipy_status = HIGHS_MESSAGES.get(code, (4, ''))[0]
        if run == highspy.HighsStatus.kError:
            return Answer(scipy_status, highs_text(code, said))
        nit = info.simplex_iteration_count or info.ipm_iteration_count
        gap = info.mip_gap if p.mip else None
        found = status == kinds.kOptimal or (status in (kinds.kTimeLimit, kinds.kIterationLimit, kinds.kSolutionLimit) and p.mip and
                                             info.objective_function_value != highspy.kHighsInf)
        if not found:
            said = 'model_status is %s; primal_status is %s' % (said, h.solutionStatusToString(info.primal_solution_status))
            return Answer(scipy_status, highs_text(code, said), nit=nit, crossover_nit=info.crossover_iteration_count,
                          mip_gap=gap)
        x = np.array(h.getSolution().col_value, dtype=float)
        # As linprog: no gap beside an answer of zeros.
        return Answer(scipy_status, highs_text(code, said), x, info.objective_function_value, nit,
                      info.crossover_iteration_count, gap if np.any(x) else None)
    return attempt
