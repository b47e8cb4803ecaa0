"""Solves one linear program handed over as raw little-endian arrays, as a generated SciPy script would.

Usage: fast_runner.py ARRAY_DIR RESULT_JSON [--wait GO ABORT] [--timeout SECONDS]
ARRAY_DIR holds header.json and the array files it names. With --wait the runner imports NumPy
and the solver first, then waits until the file GO exists (the arrays are complete) or ABORT does (the
caller has nothing to solve), so that start-up overlaps the caller's compile. RESULT_JSON receives
{"ok": true, "record": ..., "solution_file": name or null} or {"ok": false, "kind": ..., "error": ...}.
The solution vector goes to its own binary file; the caller pairs it with the column keys.
--timeout bounds every solver attempt together, from the moment the arrays are ready. The solve
policy is the solve driver's (tessel_solve_driver.py beside this file).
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


def _solve(np, modules, folder, header, solution_path, deadline):
    driver = modules["driver"]
    n = header["n_cols"]
    c = _load(np, folder, header, "c")
    lower, upper = _load(np, folder, header, "lower"), _load(np, folder, header, "upper")
    integrality = _load(np, folder, header, "integrality")
    walls = _load(np, folder, header, "walls") if "walls" in header["arrays"] else None
    kinds = {}
    for kind in ("ub", "eq"):
        rhs = _load(np, folder, header, kind + "_rhs")
        r = _load(np, folder, header, kind + "_rows")
        col = _load(np, folder, header, kind + "_cols")
        data = _load(np, folder, header, kind + "_data")
        if not (len(r) == len(col) == len(data)):
            raise ArrayError("the %s triplets differ in length" % kind)
        if len(r) and (r.min() < 0 or r.max() >= len(rhs) or col.min() < 0 or col.max() >= n):
            raise ArrayError("the %s triplets leave the matrix" % kind)
        if len(r) > 1 and np.any(r[1:] < r[:-1]):
            raise ArrayError("the %s triplets are not in row order" % kind)
        kinds[kind] = driver.Rows(r, col, data, rhs, kind == "eq")
    if not (len(c) == len(lower) == len(upper) == len(integrality) == n):
        raise ArrayError("the column arrays differ in length")
    whole = integrality if header["pass_integrality"] else np.zeros(n, dtype=np.uint8)
    problem = driver.Problem(c, lower, upper, whole, kinds["ub"], kinds["eq"],
                             walls if walls is not None and len(walls) else None)
    sense = "maximize" if header["maximize"] else "minimize"
    objective_offset = header["objective_offset"]
    attempt, faults = modules["attempt"], modules["faults"]

    # The generated script's solve block, statement for statement; the solution dict is
    # replaced by the binary vector, which the caller turns into the same mapping.
    results = {}
    try:
        start_time = time.time()
        budget = driver.Budget(deadline)
        res = driver.solve_problem(attempt, problem, budget, faults)
        end_time = time.time()
        status_map = {0: 'OPTIMAL', 1: 'ITERATION_LIMIT', 2: 'INFEASIBLE', 3: 'UNBOUNDED'}
        status_str = status_map.get(res.status, 'ERROR')
        status_str = driver.settled_status(attempt, problem, res, status_str, budget, faults)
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
            stats['crossover_nit'] = res.crossover_nit
            stats['time'] = end_time - start_time
            if problem.mip:
                stats['mip_gap'] = res.mip_gap
            results['stats'] = stats
        else:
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


# linprog's integrality argument came with SciPy 1.9: on an older SciPy every MIP would fail.
LOWEST_SCIPY = (1, 9)


class OldScipy(Exception):
    pass


def _imports():
    # The driver sits beside this file; -I leaves the file's folder off the module path.
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import numpy as np
    import tessel_solve_driver as driver
    try:
        import highspy
    except ImportError:
        highspy = None
    if highspy is not None:
        return np, {"driver": driver, "attempt": driver.highs_attempt_maker(highspy),
                    "faults": driver.release_faults("highspy", _highs_release(highspy))}
    # Without highspy: SciPy's linprog, with the re-solves its release needs.
    import scipy
    try:
        have = tuple(int(part) for part in scipy.__version__.split('.')[:2])
    except ValueError:
        have = LOWEST_SCIPY
    if have < LOWEST_SCIPY:
        raise OldScipy("SciPy %d.%d or later is needed to solve, and the interpreter %s has SciPy %s"
                       % (LOWEST_SCIPY + (sys.executable, scipy.__version__)))
    import scipy.optimize  # noqa: F401 - imported while the caller compiles
    return np, {"driver": driver, "attempt": driver.linprog_attempt,
                "faults": driver.release_faults("scipy", scipy.__version__)}


def _highs_release(highspy):
    try:
        return highspy.Highs().version()
    except Exception:
        return "0"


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


def solve_deadline(timeout):
    # The attempts stop a little before the caller's limit, so that the answer is written in time.
    return None if timeout is None else time.time() + timeout - min(2.0, 0.1 * timeout)


def main():
    folder, result_path = sys.argv[1:3]
    rest = sys.argv[3:]
    timeout = None
    if len(rest) >= 2 and rest[-2] == "--timeout":
        timeout = float(rest[-1])
        rest = rest[:-2]
    modules = None
    if len(rest) == 3 and rest[0] == "--wait":
        try:
            modules = _imports()
        except (ImportError, OldScipy) as e:
            return _missing(result_path, e)
        if not _wait_for(rest[1], rest[2]):
            _write(result_path, {"ok": False, "kind": "aborted", "error": "nothing to solve"})
            return 1
    deadline = solve_deadline(timeout)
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
    np, solvers = modules
    solution_file = "solution.f64"
    try:
        record = _solve(np, solvers, folder, header, os.path.join(folder, solution_file), deadline)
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
