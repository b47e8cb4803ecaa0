"""Solves one linear program handed over as raw little-endian arrays, as a generated SciPy script would.

Usage: fast_runner.py ARRAY_DIR RESULT_JSON [--wait GO ABORT]
ARRAY_DIR holds header.json and the array files it names. With --wait the runner imports NumPy
and SciPy first, then waits until the file GO exists (the arrays are complete) or ABORT does (the
caller has nothing to solve), so that start-up overlaps the caller's compile. RESULT_JSON receives
{"ok": true, "record": ..., "solution_file": name or null} or {"ok": false, "kind": ..., "error": ...}.
The solution vector goes to its own binary file; the caller pairs it with the column keys.
"""
import json
import os
import sys
import time

FORMAT = "tessel-lp"
VERSION = 1


class ArrayError(Exception):
    pass


def _write(path, payload):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(payload, f, ensure_ascii=True, allow_nan=True, default=_plain)


def _plain(value):
    # NumPy scalars as plain numbers; anything else as its text, as the script runner does.
    if getattr(value, "shape", None) == () and callable(getattr(value, "item", None)):
        plain = value.item()
        if plain is None or isinstance(plain, (bool, int, float, str)):
            return plain
    return str(value)


def _load(np, folder, header, name):
    spec = header["arrays"].get(name)
    if not isinstance(spec, dict):
        raise ArrayError("the header names no array " + repr(name))
    path = os.path.join(folder, spec["file"])
    dtype = np.dtype(spec["dtype"])
    count = spec["count"]
    if not isinstance(count, int) or count < 0:
        raise ArrayError("array " + repr(name) + " has no valid count")
    try:
        size = os.path.getsize(path)
    except OSError as e:
        raise ArrayError("array file " + repr(spec["file"]) + " cannot be read: " + e.strerror)
    if size != count * dtype.itemsize:
        raise ArrayError("array file %r holds %d bytes, expected %d" % (spec["file"], size, count * dtype.itemsize))
    return np.fromfile(path, dtype=dtype, count=count)


def _solve(np, linprog, csr_matrix, folder, header, solution_path):
    n = header["n_cols"]
    c = _load(np, folder, header, "c")
    bounds = np.column_stack((_load(np, folder, header, "lower"), _load(np, folder, header, "upper")))
    integrality = _load(np, folder, header, "integrality")
    walls = _load(np, folder, header, "walls") if "walls" in header["arrays"] else None
    rows = {}
    for kind in ("ub", "eq"):
        rhs = _load(np, folder, header, kind + "_rhs")
        r = _load(np, folder, header, kind + "_rows")
        col = _load(np, folder, header, kind + "_cols")
        data = _load(np, folder, header, kind + "_data")
        if not (len(r) == len(col) == len(data)):
            raise ArrayError("the %s triplets differ in length" % kind)
        if len(r) and (r.min() < 0 or r.max() >= len(rhs) or col.min() < 0 or col.max() >= n):
            raise ArrayError("the %s triplets leave the matrix" % kind)
        matrix = csr_matrix((data, (r, col)), shape=(len(rhs), n)) if len(rhs) > 0 else None
        rows[kind] = (matrix, rhs if len(rhs) else None)
    if not (len(c) == len(bounds) == len(integrality) == n):
        raise ArrayError("the column arrays differ in length")
    sense = "maximize" if header["maximize"] else "minimize"
    objective_offset = header["objective_offset"]
    A_ub, b_ub = rows["ub"]
    A_eq, b_eq = rows["eq"]
    extra = {"integrality": integrality} if header["pass_integrality"] else {}

    # The generated script's solve block, statement for statement; the solution dict is
    # replaced by the binary vector, which the caller turns into the same mapping.
    results = {}
    try:
        start_time = time.time()
        old_highs = _presolve_faulty()
        lp_options = {'options': {'presolve': False}} if old_highs and not extra else {}
        res = linprog(c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq, bounds=bounds, method='highs',
                      **extra, **lp_options)
        first = res
        # The generated script's rule: the current HiGHS's MIP presolve can miss the optimum or
        # call a sound model infeasible, and the better answer that holds of a solve without it wins.
        rows = ((A_ub, b_ub, False), (A_eq, b_eq, True))

        def again(b, options, whole):
            more = {"integrality": integrality} if whole and extra else {}
            return linprog(c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq, bounds=b, method='highs',
                           options=options, **more)
        if extra:
            confirm = linprog(c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq, bounds=bounds, method='highs',
                              options={'presolve': False, 'time_limit': max(10.0, 10 * (time.time() - start_time))},
                              **extra)
            if old_highs:
                if confirm.status in (0, 3) or (confirm.status == 2 and 'infeasible' in str(confirm.message).lower()):
                    res = confirm
            elif confirm.status == 0 and (res.status != 0 or confirm.fun < res.fun - 1e-9 * max(1.0, abs(res.fun))):
                better = confirm if _point_holds(np, confirm.x, integrality, bounds, rows) is not None else \
                    _fixed_answer(np, again, c, confirm, integrality, bounds, rows)
                if better is not None and (res.status != 0 or better.fun < res.fun - 1e-9 * max(1.0, abs(res.fun))):
                    res = better
        # HiGHS's presolve can end a sound model in a solve error; a solve without it decides.
        if res.status == 4 and 'unbounded or infeasible' not in str(res.message).lower():
            res = linprog(c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq, bounds=bounds, method='highs',
                          options={'presolve': False}, **extra)
        res = _held_answer(np, again, c, res, [first] if first is not res else [], integrality, bounds, rows,
                           {'time_limit': max(10.0, 10 * (time.time() - start_time))})
        res = _past_walls(np, linprog, csr_matrix, res, walls, c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, extra)
        end_time = time.time()
        status_map = {0: 'OPTIMAL', 1: 'ITERATION_LIMIT', 2: 'INFEASIBLE', 3: 'UNBOUNDED'}
        status_str = status_map.get(res.status, 'ERROR')
        if res.status == 2 and 'infeasible' not in str(res.message).lower():
            status_str = 'ERROR'
        if res.status == 4 and 'unbounded or infeasible' in str(res.message).lower():
            probe = linprog(np.zeros(len(c)), A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq, bounds=bounds,
                            method='highs', **extra, **lp_options)
            if probe.status not in (0, 2):
                probe = linprog(np.zeros(len(c)), A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq, bounds=bounds,
                                method='highs', options={'presolve': False}, **extra)
            if probe.status == 2 and 'infeasible' in str(probe.message).lower():
                status_str = 'INFEASIBLE'
            elif probe.status == 0:
                status_str = 'UNBOUNDED'
        if res.success and res.status == 0:
            solution = np.asarray(res.x, dtype="<f8")
            if solution.shape != (n,):
                raise ValueError("the solver returned %d values for %d columns" % (solution.size, n))
            objective_value = res.fun
            if sense == 'maximize':
                objective_value = -objective_value
            objective_value += objective_offset
            results['solution'] = None
            results['objective_value'] = objective_value
            results['status'] = status_str
            stats = {}
            stats['status'] = res.status
            stats['message'] = res.message
            stats['nit'] = res.nit
            stats['crossover_nit'] = getattr(res, 'crossover_nit', None)
            stats['time'] = end_time - start_time
            results['stats'] = stats
        else:
            failed_line = 'Optimization failed: ' + res.message  # noqa: F841 - the script prints it and fails as it would
            results['status'] = status_str
            results['message'] = res.message
            results['objective_value'] = None
    except Exception as e:
        results['status'] = 'ERROR'
        results['message'] = str(e)
        results['objective_value'] = None
    if 'solution' in results:
        # Outside the try: a failed write is a fault of this runner, not a solver error.
        solution.tofile(solution_path)
    return results


def _point_holds(np, x, integrality, bounds, rows):
    # The generated script's point_holds: the point with its integer columns rounded meets every
    # row and bound within the solver's tolerance relative to the row; None where one breaks.
    x = np.array(x, dtype=float)
    whole = np.asarray(integrality) != 0
    x[whole] = np.round(x[whole])
    lim = np.array(bounds, dtype=float).reshape(len(x), 2)
    slack = 1e-6 + 1e-9 * np.abs(x)
    if np.any(x < np.nan_to_num(lim[:, 0], nan=-np.inf) - slack) or np.any(x > np.nan_to_num(lim[:, 1], nan=np.inf) + slack):
        return None
    counts = ~whole
    for A, b, both in rows:
        if A is None or b is None or len(b) == 0:
            continue
        b = np.asarray(b, dtype=float)
        gap = A @ x - b
        if both:
            gap = np.abs(gap)
        size = abs(A)
        moving = size.multiply(counts.astype(float)).tocsr()
        scale = moving.max(axis=1).toarray().ravel()
        scale[scale == 0] = 1e-3
        if np.any(gap > 1e-6 * scale + 1e-9 * (moving @ np.abs(x)) + 1e-12 * np.maximum(np.abs(b), size @ np.abs(x))):
            return None
    return x


def _fixed_answer(np, solve, c, res, integrality, bounds, rows):
    # The generated script's fixed_answer: the integer columns held at res's rounded values.
    x = np.round(np.asarray(res.x, dtype=float))
    fixed = np.array(bounds, dtype=float)
    ints = np.asarray(integrality) != 0
    fixed[ints, 0] = x[ints]
    fixed[ints, 1] = x[ints]
    r = solve(fixed, {'presolve': False}, False)
    y = _point_holds(np, r.x, integrality, bounds, rows) if r.status == 0 else None
    if y is None:
        return None
    r.x, r.fun = y, float(np.dot(c, y))
    return r


def _away_answer(np, solve, c, res, integrality, bounds, rows):
    # The generated script's away_answer: integer columns a fraction off their value that moves a
    # row are held at their next value past it and the rest solved again, for a few rounds.
    whole = np.asarray(integrality) != 0
    size = np.zeros(len(bounds))
    for A, _, _ in rows:
        if A is not None and A.nnz:
            size = np.maximum(size, abs(A).max(axis=0).toarray().ravel())
    held = np.array(bounds, dtype=float)
    r = res
    for _ in range(4):
        v = np.asarray(r.x, dtype=float)
        x = np.round(v)
        moved = whole & (size * np.abs(v - x) > 1e-9)
        if not moved.any():
            return None
        t = x[moved] + np.sign(v - x)[moved]
        if np.any(t < held[moved, 0]) or np.any(t > held[moved, 1]):
            return None
        held[moved, 0] = t
        held[moved, 1] = t
        r = solve(held, {'presolve': False}, True)
        if r.status != 0:
            return None
        y = _point_holds(np, r.x, integrality, bounds, rows)
        if y is not None:
            r.x, r.fun = y, float(np.dot(c, y))
            return r if r.fun <= res.fun + 1e-4 * max(1.0, abs(res.fun)) else None
    return None


def _held_answer(np, solve, c, res, others, integrality, bounds, rows, options):
    # The generated script's held_answer: the first answer whose point holds, else res as an ERROR.
    if res.status != 0:
        return res
    whole = bool(np.any(np.asarray(integrality) != 0))
    for r in [res] + others + ['again', 'fixed', 'away']:
        if isinstance(r, str) and r == 'again':
            # Without presolve and with HiGHS's tightest tolerances (the generated script's rule).
            import warnings
            with warnings.catch_warnings():
                warnings.simplefilter('ignore')
                r = solve(bounds, dict(options, presolve=False, primal_feasibility_tolerance=1e-10,
                                       mip_feasibility_tolerance=1e-10), whole)
        elif isinstance(r, str):
            if not whole:
                break
            held = _fixed_answer(np, solve, c, res, integrality, bounds, rows) if r == 'fixed' else \
                _away_answer(np, solve, c, res, integrality, bounds, rows)
            if r == 'fixed' and held is not None and held.fun > res.fun + 1e-4 * max(1.0, abs(res.fun)):
                # Worse than the solver's objective: the point past its fractions may not be.
                away = _away_answer(np, solve, c, res, integrality, bounds, rows)
                held = away if away is not None and away.fun < held.fun else held
            r = held
        if r is None or r.status != 0:
            continue
        x = _point_holds(np, r.x, integrality, bounds, rows)
        if x is not None:
            r.x = x
            r.fun = float(np.dot(c, x))
            return r
    res.status, res.success = 4, False
    res.message = 'no answer of the solver meets every row within its tolerance: ' + str(res.message)
    return res


def _past_walls(np, linprog, csr_matrix, res, walls, c, A_ub, b_ub, A_eq, b_eq, bounds, integrality, extra):
    # The generated script's past_walls: an answer on a wall (a big-M standing for a side without a
    # bound) that its flags relax is solved again with the flags held and those walls dropped.
    if res.status != 0 or A_ub is None or walls is None or len(walls) == 0:
        return res
    x = np.asarray(res.x, dtype=float)
    A = csr_matrix(A_ub)
    b = np.asarray(b_ub, dtype=float)
    W = np.asarray(walls, dtype=float).reshape(-1, 3)
    W = W[W[:, 0] < A.shape[0]]
    act = A @ x
    hold = np.zeros(len(x), dtype=bool)
    keep = np.ones(A.shape[0], dtype=bool)
    at_wall = False
    # A row over whole columns stops short of its wall by less than one step of them.
    whole = np.asarray(integrality, dtype=float) > 0
    for r, M, beta in W:
        r = int(r)
        cols, vals = A.indices[A.indptr[r]:A.indptr[r + 1]], A.data[A.indptr[r]:A.indptr[r + 1]]
        flags = np.abs(np.abs(vals) - M) <= 1e-9 * M
        hold[cols[flags]] = True
        if beta - np.dot(vals[flags], np.round(x[cols[flags]])) / M >= 1 - 1e-9:
            keep[r] = False
            s, step = b[r] - act[r], np.abs(vals[~flags & whole[cols]])
            at_wall = at_wall or s <= 1e-6 * max(1.0, abs(b[r])) or (step.size > 0 and s < step.max())
    if not at_wall:
        return res
    held = np.array(bounds, dtype=float)
    held[hold, 0] = np.round(x[hold])
    held[hold, 1] = np.round(x[hold])
    again = linprog(c, A_ub=A[keep] if keep.any() else None, b_ub=b[keep] if keep.any() else None, A_eq=A_eq,
                    b_eq=b_eq, bounds=held, method='highs', **extra)
    if again.status == 3 or (again.status == 4 and 'unbounded or infeasible' in str(again.message).lower()):
        again.status, again.success = 3, False
        again.message = 'unbounded: past the big-M that stands for a side without a bound (' + str(again.message) + ')'
        return again
    if again.status == 0:
        y = _point_holds(np, again.x, integrality, bounds, ((A[keep], b[keep], False), (A_eq, b_eq, True)))
        if y is not None and float(np.dot(c, y)) <= float(res.fun):
            again.x, again.fun = y, float(np.dot(c, y))
            return again
    return res


def _presolve_faulty():
    # The HiGHS of SciPy releases before 1.15: wrong MIP optima, false verdicts and aborts out of
    # its presolve (the generated script holds the same rule).
    import scipy
    return tuple(int(part) for part in scipy.__version__.split('.')[:2]) < (1, 15)


# linprog's integrality argument came with SciPy 1.9: on an older SciPy every MIP would fail.
LOWEST_SCIPY = (1, 9)


class OldScipy(Exception):
    pass


def _imports():
    import numpy as np
    import scipy
    try:
        have = tuple(int(part) for part in scipy.__version__.split('.')[:2])
    except ValueError:
        have = LOWEST_SCIPY
    if have < LOWEST_SCIPY:
        raise OldScipy("SciPy %d.%d or later is needed to solve, and the interpreter %s has SciPy %s"
                       % (LOWEST_SCIPY + (sys.executable, scipy.__version__)))
    from scipy.optimize import linprog
    from scipy.sparse import csr_matrix
    return np, linprog, csr_matrix


def _missing(result_path, e):
    if isinstance(e, OldScipy):
        _write(result_path, {"ok": False, "kind": "old_module", "error": str(e)})
    else:
        _write(result_path, {"ok": False, "kind": "missing_module", "error": str(e) + " (for " + sys.executable + ")"})
    return 3


def _wait_for(go, abort):
    parent = os.getppid()
    while True:
        if os.path.exists(go):
            return True
        if os.path.exists(abort) or os.getppid() != parent:
            return False
        time.sleep(0.002)


def main():
    folder, result_path = sys.argv[1:3]
    modules = None
    if len(sys.argv) == 6 and sys.argv[3] == "--wait":
        try:
            modules = _imports()
        except (ImportError, OldScipy) as e:
            return _missing(result_path, e)
        if not _wait_for(sys.argv[4], sys.argv[5]):
            _write(result_path, {"ok": False, "kind": "aborted", "error": "nothing to solve"})
            return 1
    try:
        with open(os.path.join(folder, "header.json"), encoding="utf-8") as f:
            header = json.load(f)
        if not isinstance(header, dict) or header.get("format") != FORMAT or header.get("version") != VERSION:
            raise ArrayError("header.json is not a version %d %s header" % (VERSION, FORMAT))
    except (OSError, ValueError) as e:
        _write(result_path, {"ok": False, "kind": "arrays", "error": "header.json cannot be read: " + str(e)})
        return 1
    except ArrayError as e:
        _write(result_path, {"ok": False, "kind": "arrays", "error": str(e)})
        return 1
    if modules is None:
        try:
            modules = _imports()
        except (ImportError, OldScipy) as e:
            return _missing(result_path, e)
    np, linprog, csr_matrix = modules
    solution_file = "solution.f64"
    try:
        record = _solve(np, linprog, csr_matrix, folder, header, os.path.join(folder, solution_file))
    except (ArrayError, KeyError, TypeError) as e:
        text = str(e) if isinstance(e, ArrayError) else "malformed header: " + type(e).__name__ + ": " + str(e)
        _write(result_path, {"ok": False, "kind": "arrays", "error": text})
        return 1
    except OSError as e:
        _write(result_path, {"ok": False, "kind": "write", "error": "the solution cannot be written: " + str(e)})
        return 1
    _write(result_path, {"ok": True, "record": record,
                         "solution_file": solution_file if "solution" in record else None})
    return 0


if __name__ == "__main__":
    code = main()
    # Everything is written and closed: skip the interpreter's teardown of NumPy and SciPy.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(code)
