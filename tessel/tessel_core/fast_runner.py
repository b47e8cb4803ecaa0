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
        if old_highs and extra:
            confirm = linprog(c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq, bounds=bounds, method='highs',
                              options={'presolve': False, 'time_limit': max(10.0, 10 * (time.time() - start_time))},
                              **extra)
            if confirm.status in (0, 3) or (confirm.status == 2 and 'infeasible' in str(confirm.message).lower()):
                res = confirm
        # HiGHS's presolve can end a sound model in a solve error; a solve without it decides.
        if res.status == 4 and 'unbounded or infeasible' not in str(res.message).lower():
            res = linprog(c, A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq, bounds=bounds, method='highs',
                          options={'presolve': False}, **extra)
        end_time = time.time()
        status_map = {0: 'OPTIMAL', 1: 'ITERATION_LIMIT', 2: 'INFEASIBLE', 3: 'UNBOUNDED'}
        status_str = status_map.get(res.status, 'ERROR')
        if res.status == 2 and 'infeasible' not in str(res.message).lower():
            status_str = 'ERROR'
        if res.status == 4 and 'unbounded or infeasible' in str(res.message).lower():
            probe = linprog(np.zeros(len(c)), A_ub=A_ub, b_ub=b_ub, A_eq=A_eq, b_eq=b_eq, bounds=bounds,
                            method='highs', **extra, **lp_options)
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
