"""The solve policy of the SciPy back end: one home for both solve paths.

The fast runner imports this file; a generated script carries, between two marker lines, the
sections its model needs (an LP's script no MIP section). A section runs from its "# [section
NAME]" line to the next one; the script carries its text verbatim, without the section lines.
An attempt is a callable attempt(problem, options, limit) -> Answer or None (no time left).
"""
# [section common]
import time
import warnings

import numpy as np

# The numbers the answer check and the re-solves go by. The compilers' big-M, margins and check
# tolerances are the same numbers (tessel/model_tree/solver_constants.h; a test keeps them equal).
TOLERANCES = {
    'default_big_m': 1e6,       # big-M of a side that nothing bounds: a wall
    'bool_eps': 1e-6,           # truth-column rows
    'strict_margin': 1e-5,      # a strict row's margin off a lattice
    'check_absolute': 1e-6,     # a row holds within this times its largest moving coefficient,
    'check_relative': 1e-9,     # plus this of its moving activity,
    'check_scale': 1e-12,       # plus this of its magnitude
    'bound_absolute': 1e-6,     # a column holds its bounds within this,
    'bound_relative': 1e-9,     # plus this of its value
    'tight_tolerance': 1e-10,   # HiGHS's feasibility tolerances of the tight re-solve
    'better': 1e-9,             # an objective better by this (relative) is better
    'mip_gap': 1e-4,            # HiGHS's default relative MIP gap: an answer as good within it
    'fraction': 1e-9,           # an integer column this far off its value (times its coefficient)
    'wall_slack': 1e-6,         # a row this close to its wall (relative) is on it
    'wall_factor': 10.0,        # a wall's M is raised by this each round
    'wall_rounds': 4,           # at most this many raises; growth on the wall through all is UNBOUNDED
    'wall_growth_rounds': 3,    # ... or through this many in a row
    'resolve_floor': 10.0,      # without a deadline a re-solve gets ten times the time so far, at least this
    'least_attempt': 0.01,      # a re-solve with less time than this left is not started
}

# Known faults of solver releases, by package and release range [from, to): 'presolve' - wrong
# optima, false verdicts and aborts out of presolve on LPs and MIPs (every solve without it);
# 'mip_presolve' - one presolved MIP solve can miss the optimum or call a sound model infeasible
# (a confirming solve without presolve runs beside it). Measured on tests/fixtures/solver/cases.tsv.
KNOWN_FAULTS = [
    ('scipy', (0, 0), (1, 15), 'presolve'),
    ('scipy', (1, 15), (1, 18), 'mip_presolve'),
]


def release_faults(package, version):
    try:
        have = tuple(int(part) for part in str(version).split('.')[:2])
    except ValueError:
        return set()
    return {fault for name, low, high, fault in KNOWN_FAULTS if name == package and low <= have < high}


class Rows:
    # One kind of rows in triplet form (row numbers ascending) beside its right-hand sides.
    def __init__(self, r, col, val, rhs, both):
        self.r = np.asarray(r, dtype=np.int64)
        self.col = np.asarray(col, dtype=np.int64)
        self.val = np.asarray(val, dtype=float)
        self.rhs = np.asarray(rhs, dtype=float).reshape(-1)
        self.both = both
        self.matrix = None

    def __len__(self):
        return len(self.rhs)

    def times(self, x):
        return np.bincount(self.r, weights=self.val * x[self.col], minlength=len(self.rhs))

    def row_max(self, values):
        out = np.zeros(len(self.rhs))
        if len(values):
            np.maximum.at(out, self.r, values)
        return out


class Problem:
    # Minimise c x over lower <= x <= upper, ub rows <= rhs, eq rows == rhs; whole: integer columns.
    def __init__(self, c, lower, upper, whole, ub, eq, walls=None):
        self.c = np.asarray(c, dtype=float)
        self.lower = np.nan_to_num(np.asarray(lower, dtype=float), nan=-np.inf)
        self.upper = np.nan_to_num(np.asarray(upper, dtype=float), nan=np.inf)
        self.whole = np.asarray(whole) != 0
        self.ub, self.eq = ub, eq
        self.walls = None if walls is None else np.asarray(walls, dtype=float).reshape(-1, 3)
        self.mip = bool(self.whole.any())

    def but(self, lower=None, upper=None, c=None, ub=None):
        p = Problem(self.c if c is None else c, self.lower if lower is None else lower,
                    self.upper if upper is None else upper, self.whole, self.ub if ub is None else ub, self.eq)
        p.walls, p.mip = self.walls, self.mip
        return p


class Answer:
    # One attempt's result in linprog's terms (status codes and message texts).
    def __init__(self, status, message, x=None, fun=None, nit=0, crossover_nit=None, mip_gap=None):
        self.status, self.message, self.x, self.fun = status, message, x, fun
        self.success = status == 0
        self.nit, self.crossover_nit, self.mip_gap = nit, crossover_nit, mip_gap


class Budget:
    # One deadline (a time.time() value, or None) for every attempt of one solve together.
    def __init__(self, deadline=None):
        self.deadline = deadline
        self.start = time.time()

    def first(self):
        return None if self.deadline is None else max(self.deadline - time.time(), TOLERANCES['least_attempt'])

    def again(self):
        # What is left; without a deadline, ten times the time so far (at least resolve_floor).
        if self.deadline is None:
            return max(TOLERANCES['resolve_floor'], 10 * (time.time() - self.start))
        return self.deadline - time.time()


def open_verdict(res):
    return res.status == 4 and 'unbounded or infeasible' in str(res.message).lower()


def said_infeasible(res):
    return res.status == 2 and 'infeasible' in str(res.message).lower()


def better(a, b):
    # a's objective below b's (b without an optimum is beaten by any optimum).
    return a.status == 0 and (b.status != 0 or a.fun < b.fun - TOLERANCES['better'] * max(1.0, abs(b.fun)))


def point_holds(p, x, ub=None):
    # The point, its integer columns rounded, where it meets every bound and row within the
    # solver's tolerance relative to the row; None where one breaks. A rounded integer's term is
    # exact, so a row's slack comes from its continuous columns only (1e-6 of an M would be 3 at
    # M = 3e6); a row over whole columns alone is held to 1e-9; 1e-12 of all (1e-9 of an M of 1e4
    # swallowed a margin of 1e-5).
    if x is None:
        return None
    t = TOLERANCES
    x = np.array(x, dtype=float)
    if x.shape != p.c.shape:
        return None
    x[p.whole] = np.round(x[p.whole]) + 0.0  # + 0.0: no -0.0 in the answer
    slack = t['bound_absolute'] + t['bound_relative'] * np.abs(x)
    if np.any(x < p.lower - slack) or np.any(x > p.upper + slack):
        return None
    moving = ~p.whole
    for rows in (ub or p.ub, p.eq):
        if len(rows) == 0:
            continue
        gap = rows.times(x) - rows.rhs
        if rows.both:
            gap = np.abs(gap)
        size = np.abs(rows.val)
        free = size * moving[rows.col]
        scale = rows.row_max(free)
        scale[scale == 0] = 1e-3
        activity = np.bincount(rows.r, weights=free * np.abs(x[rows.col]), minlength=len(rows))
        whole_activity = np.bincount(rows.r, weights=size * np.abs(x[rows.col]), minlength=len(rows))
        if np.any(gap > t['check_absolute'] * scale + t['check_relative'] * activity
                  + t['check_scale'] * np.maximum(np.abs(rows.rhs), whole_activity)):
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
    # The first answer whose point holds (res, the others, the tight re-solve, and for a MIP the
    # continuous columns solved with the integer ones held, then away_answer); where none holds,
    # res as an ERROR. Where a better objective than the one that holds was refused by the check,
    # the tight re-solve is tried before the worse answer is reported.
    if res.status != 0:
        return res
    refused = list(refused)
    tight_tried = False
    for r in [res] + others + ['tight', 'fixed', 'away']:
        if isinstance(r, str):
            if r == 'tight':
                tight_tried = True
                r = tight_answer(attempt, p, budget)
            elif not p.mip:
                break
            elif r == 'fixed':
                r = fixed_answer(attempt, p, res, budget)
                if r is not None and r.fun > res.fun + TOLERANCES['mip_gap'] * max(1.0, abs(res.fun)):
                    # Worse than the solver's objective: the point past its fractions may not be.
                    away = away_answer(attempt, p, res, budget)
                    r = away if away is not None and away.fun < r.fun else r
            else:
                r = away_answer(attempt, p, res, budget)
        if r is None or r.status != 0:
            continue
        x = point_holds(p, r.x)
        if x is None:
            refused.append(r)
            continue
        r = with_point(p, r, x)
        if not tight_tried and any(better(f, r) for f in refused):
            t = tight_answer(attempt, p, budget)
            y = point_holds(p, t.x) if t is not None and t.status == 0 else None
            if y is not None and float(np.dot(p.c, y)) < r.fun - TOLERANCES['better'] * max(1.0, abs(r.fun)):
                r = with_point(p, t, y)
        return r
    res.status, res.success = 4, False
    res.message = 'no answer of the solver meets every row within its tolerance: ' + str(res.message)
    return res


def solve_problem(attempt, p, budget, faults=frozenset()):
    # One presolved solve; another only where a release's fault or the answer check asks for it.
    old = 'presolve' in faults
    plain = {'presolve': False} if old and not p.mip else {}
    res = attempt(p, plain, budget.first())
    first = res
    refused = []
    if p.mip and (old or 'mip_presolve' in faults):
        confirm = attempt(p, {'presolve': False}, budget.again())
        if confirm is None:
            pass
        elif old:
            if confirm.status in (0, 3) or said_infeasible(confirm):
                res = confirm
        elif better(confirm, res):
            # A better answer that breaks a row beside a big M is taken with its integer columns
            # held and the rest solved again.
            held = confirm if point_holds(p, confirm.x) is not None else fixed_answer(attempt, p, confirm, budget)
            if held is not None and better(held, res):
                res = held
            else:
                refused.append(confirm)
    # A presolve can end a sound model in a solve error; a solve without it decides.
    if res.status == 4 and not open_verdict(res):
        again = attempt(p, {'presolve': False}, budget.again())
        if again is not None:
            res = again
    res = held_answer(attempt, p, res, [first] if first is not res else [], budget, refused)
    if p.walls is not None and len(p.walls):
        res = past_walls(attempt, p, res, budget)
    return res


def settled_status(attempt, p, res, status_str, budget, faults=frozenset()):
    # A model error also ends with status 2: only the solver's own infeasible verdict is a proof.
    if res.status == 2 and not said_infeasible(res):
        return 'ERROR'
    if open_verdict(res):
        # "Infeasible or unbounded" left open: whether any point is feasible decides it.
        zero = p.but(c=np.zeros(len(p.c)))
        plain = {'presolve': False} if 'presolve' in faults and not p.mip else {}
        probe = attempt(zero, plain, budget.again())
        if probe is not None and probe.status not in (0, 2):
            # Its presolve can end that solve in a numerical error as well (a free integer row).
            probe = attempt(zero, {'presolve': False}, budget.again())
        if probe is not None and said_infeasible(probe):
            return 'INFEASIBLE'
        if probe is not None and probe.status == 0:
            return 'UNBOUNDED'
    return status_str


# [section mip]
def fixed_answer(attempt, p, res, budget):
    # The continuous columns solved again with the integer ones held at res's rounded values.
    x = np.round(np.asarray(res.x, dtype=float))
    lower, upper = p.lower.copy(), p.upper.copy()
    lower[p.whole] = x[p.whole]
    upper[p.whole] = x[p.whole]
    held = p.but(lower=lower, upper=upper)
    held.mip = False
    r = attempt(held, {'presolve': False}, budget.again())
    y = point_holds(p, r.x) if r is not None and r.status == 0 else None
    if y is None:
        return None
    r.mip_gap = res.mip_gap
    return with_point(p, r, y)


def away_answer(attempt, p, res, budget):
    # HiGHS can meet a row by an integer column a fraction off its value (a flag at 3e-12 beside
    # M = 3e6 meets a margin of 1e-5), so that no rounding holds. Such columns are held at their
    # next value past the fraction and the rest solved again, for a few rounds; the answer must be
    # as good as res within the MIP gap.
    size = np.zeros(len(p.c))
    for rows in (p.ub, p.eq):
        if len(rows.val):
            np.maximum.at(size, rows.col, np.abs(rows.val))
    lower, upper = p.lower.copy(), p.upper.copy()
    r = res
    for _ in range(4):
        v = np.asarray(r.x, dtype=float)
        x = np.round(v)
        moved = p.whole & (size * np.abs(v - x) > TOLERANCES['fraction'])
        if not moved.any():
            return None
        t = x[moved] + np.sign(v - x)[moved]
        if np.any(t < p.lower[moved]) or np.any(t > p.upper[moved]):
            return None
        lower[moved] = t
        upper[moved] = t
        r = attempt(p.but(lower=lower.copy(), upper=upper.copy()), {'presolve': False}, budget.again())
        if r is None or r.status != 0:
            return None
        y = point_holds(p, r.x)
        if y is not None:
            r = with_point(p, r, y)
            return r if r.fun <= res.fun + TOLERANCES['mip_gap'] * max(1.0, abs(res.fun)) else None
    return None


# [section walls]
def wall_rows_reached(p, x, walls):
    # Whether x lies on a wall that its flags relax: a big-M standing for a side without a bound.
    # A row over whole columns is on its wall short of it by less than one step of them.
    ub = p.ub
    start = np.searchsorted(ub.r, np.arange(len(ub) + 1))
    act = ub.times(x)
    for r, M, beta in walls:
        r = int(r)
        if r >= len(ub):
            continue
        cols, vals = ub.col[start[r]:start[r + 1]], ub.val[start[r]:start[r + 1]]
        flags = np.abs(np.abs(vals) - M) <= 1e-9 * M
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
    start = np.searchsorted(ub.r, np.arange(len(ub) + 1))
    walls = p.walls[p.walls[:, 0] < len(ub)].copy()
    for r, M, beta in walls:
        r = int(r)
        part = slice(start[r], start[r + 1])
        flags = np.abs(np.abs(ub.val[part]) - M) <= 1e-9 * M
        val[part][flags] *= k
        rhs[r] += (k - 1) * M * beta
    walls[:, 1] *= k
    q = p.but(ub=Rows(ub.r, ub.col, val, rhs, False))
    q.walls = walls
    return q


def past_walls(attempt, p, res, budget):
    # An answer on a wall is solved again with the walls' M raised and the flags free, until the
    # answer leaves the wall (the optimum) or the objective keeps growing with M (UNBOUNDED).
    if res.status != 0 or len(p.ub) == 0 or not wall_rows_reached(p, res.x, p.walls):
        return res
    best, grew, k = res, 0, 1.0
    for _ in range(TOLERANCES['wall_rounds']):
        k *= TOLERANCES['wall_factor']
        q = raised_walls(p, k)
        r = attempt(q, {}, budget.again())
        if r is None:
            return best
        if r.status == 3 or open_verdict(r):
            return unbounded_answer(r)
        x = point_holds(q, r.x) if r.status == 0 else None
        if x is None:
            return best
        r = with_point(q, r, x)
        if r.fun > best.fun + TOLERANCES['better'] * max(1.0, abs(best.fun)):
            return best
        grows = r.fun < best.fun - TOLERANCES['better'] * max(1.0, abs(best.fun))
        best = r
        if not wall_rows_reached(q, x, q.walls):
            return r
        grew = grew + 1 if grows else 0
        if grew >= TOLERANCES['wall_growth_rounds']:
            return unbounded_answer(r)
        if not grows:
            return r
    return unbounded_answer(best) if grew else best


def unbounded_answer(r):
    return Answer(3, 'unbounded: past the big-M that stands for a side without a bound (' + str(r.message) + ')',
                  nit=r.nit, crossover_nit=r.crossover_nit)


# [section linprog]
def linprog_answer(r, mip):
    gap = getattr(r, 'mip_gap', None) if mip else None
    x = None if r.x is None else np.asarray(r.x, dtype=float)
    return Answer(r.status, r.message, x, r.fun, r.nit, getattr(r, 'crossover_nit', None), gap)


def linprog_attempt(p, options, limit):
    # SciPy's linprog (HiGHS); the sparse rows are made once per set of rows.
    from scipy.optimize import linprog
    from scipy.sparse import csr_matrix
    if limit is not None and limit < TOLERANCES['least_attempt']:
        return None
    options = dict(options)
    if limit is not None:
        options['time_limit'] = float(limit)
    kinds = []
    for rows in (p.ub, p.eq):
        if len(rows) == 0:
            kinds += [None, None]
            continue
        if rows.matrix is None:
            rows.matrix = csr_matrix((rows.val, (rows.r, rows.col)), shape=(len(rows), len(p.c)))
        kinds += [rows.matrix, rows.rhs]
    bounds = np.column_stack((p.lower, p.upper))
    more = {'integrality': p.whole.astype(np.uint8)} if p.mip else {}
    with warnings.catch_warnings():
        # A SciPy that does not pass an option on warns and solves without it.
        warnings.simplefilter('ignore')
        r = linprog(p.c, A_ub=kinds[0], b_ub=kinds[1], A_eq=kinds[2], b_eq=kinds[3], bounds=bounds,
                    method='highs', options=options, **more)
    return linprog_answer(r, p.mip)


def script_problem(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, walls=None):
    # The generated script's table as a Problem, its sparse rows kept for linprog.
    kinds = []
    for A, b, both in ((A_ub, b_ub, False), (A_eq, b_eq, True)):
        if A is None or not b:
            kinds.append(Rows([], [], [], [], both))
            continue
        coo = A.tocoo()
        rows = Rows(coo.row, coo.col, coo.data, b, both)
        order = np.argsort(rows.r, kind='stable')
        rows.r, rows.col, rows.val = rows.r[order], rows.col[order], rows.val[order]
        rows.matrix = A
        kinds.append(rows)
    lim = np.array([[-np.inf if lo is None else lo, np.inf if hi is None else hi] for lo, hi in bounds],
                   dtype=float).reshape(len(c), 2)
    return Problem(c, lim[:, 0], lim[:, 1], integrality, kinds[0], kinds[1], walls)


def script_solve(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, walls=None):
    # The exported script's solve: linprog, with the re-solves its SciPy release needs.
    import scipy
    problem = script_problem(c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, walls)
    budget = Budget(globals().get('solve_deadline'))
    faults = release_faults('scipy', scipy.__version__)
    res = solve_problem(linprog_attempt, problem, budget, faults)
    res.settle = lambda status_str: settled_status(linprog_attempt, problem, res, status_str, budget, faults)
    return res


# [section highs]
HIGHS_MESSAGES = {
    0: (4, ''), 1: (4, ''), 2: (2, ''), 3: (4, ''), 4: (4, ''), 5: (4, ''), 6: (4, ''),
    7: (0, 'Optimization terminated successfully. '), 8: (2, 'The problem is infeasible. '),
    9: (4, 'The problem is unbounded or infeasible. '), 10: (3, 'The problem is unbounded. '),
    11: (4, ''), 12: (4, ''), 13: (1, 'Time limit reached. '), 14: (1, 'Iteration limit reached. '),
}


def highs_attempt_maker(highspy):
    # An attempt through the HiGHS project's own package, handed the arrays as they are: the rows
    # row-wise (row numbers ascending), ub rows above eq rows.
    kinds = highspy.HighsModelStatus
    cache = {}

    def matrix(p):
        key = (id(p.ub), id(p.eq))
        if key not in cache:
            m_ub, m_eq = len(p.ub), len(p.eq)
            counts = np.concatenate((np.bincount(p.ub.r, minlength=m_ub), np.bincount(p.eq.r, minlength=m_eq)))
            start = np.zeros(m_ub + m_eq + 1, dtype=np.int32)
            np.cumsum(counts, out=start[1:])
            index = np.concatenate((p.ub.col, p.eq.col)).astype(np.int32)
            value = np.concatenate((p.ub.val, p.eq.val))
            lower = np.concatenate((np.full(m_ub, -np.inf), p.eq.rhs))
            upper = np.concatenate((p.ub.rhs, p.eq.rhs))
            cache.clear()
            cache[key] = (start, index, value, lower, upper)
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
        n, m = len(p.c), len(row_lower)
        # All zeros for an LP: this binding misreads an empty integrality array.
        integrality = p.whole.astype(np.int32) if p.mip else np.zeros(len(p.c), dtype=np.int32)
        status = h.passModel(n, m, len(value), 2, 1, 0.0, p.c, p.lower, p.upper, row_lower, row_upper,
                             start[:m] if m else np.zeros(0, dtype=np.int32), index, value, integrality)
        if status == highspy.HighsStatus.kError:
            return Answer(2, '(HiGHS Status %d: %s)' % (int(kinds.kModelError), h.modelStatusToString(kinds.kModelError)))
        run = h.run()
        model_status = h.getModelStatus()
        code = int(model_status)
        info = h.getInfo()
        said = h.modelStatusToString(model_status)
        nit = info.simplex_iteration_count or info.ipm_iteration_count
        gap = info.mip_gap if p.mip else None
        if run == highspy.HighsStatus.kError:
            return Answer(HIGHS_MESSAGES.get(code, (4, ''))[0], _highs_text(code, said))
        found = model_status in (kinds.kOptimal, kinds.kTimeLimit, kinds.kIterationLimit) and \
            not (model_status != kinds.kOptimal and info.objective_function_value == highspy.kHighsInf)
        if (p.mip and not found) or (not p.mip and model_status != kinds.kOptimal):
            text = 'model_status is %s; primal_status is %s' % (said, h.solutionStatusToString(info.primal_solution_status))
            return Answer(HIGHS_MESSAGES.get(code, (4, ''))[0], _highs_text(code, text), nit=nit,
                          crossover_nit=info.crossover_iteration_count, mip_gap=gap)
        x = np.array(h.getSolution().col_value, dtype=float)
        return Answer(HIGHS_MESSAGES.get(code, (4, ''))[0], _highs_text(code, said), x, info.objective_function_value,
                      nit, info.crossover_iteration_count, gap)
    return attempt


def _highs_text(code, said):
    known = HIGHS_MESSAGES.get(code)
    return '%s(HiGHS Status %d: %s)' % ('The HiGHS status code was not recognized. ' if known is None else known[1],
                                        code, said)
