"""Runs one generated solver script and writes its result record as JSON.

Usage: runner.py SCRIPT RESULT_JSON OUTPUT_KEY [--timeout SECONDS]
With --timeout the script finds solve_deadline (a time.time() value) among its names: its solver
attempts end by then, a little before the caller stops the process.
The script's own prints stay on this process's stdout; the record goes to RESULT_JSON only.
TESSEL_PYTHONPATH (folders joined by os.pathsep) goes first on the module path: the interpreter
runs isolated, so PYTHONPATH does not reach it.
"""
import json
import os
import sys
import time
import traceback

TAG = "__tessel_value__"


def _encode(value):
    # Plain JSON where it is lossless; tagged objects for tuples and non-text keys.
    if value is None:
        return None
    if isinstance(value, bool):
        return bool(value)
    if isinstance(value, str):
        return str(value)
    if isinstance(value, int):
        return int(value)
    if isinstance(value, float):
        return float(value)
    if isinstance(value, dict):
        if all(type(k) is str for k in value) and TAG not in value:
            return {k: _encode(v) for k, v in value.items()}
        return {TAG: "dict", "items": [[_encode(k), _encode(v)] for k, v in value.items()]}
    if isinstance(value, tuple):
        return {TAG: "tuple", "items": [_encode(v) for v in value]}
    if isinstance(value, list):
        return [_encode(v) for v in value]
    # NumPy scalars become plain numbers (without importing NumPy here).
    if getattr(value, "shape", None) == () and hasattr(value, "dtype") and callable(getattr(value, "item", None)):
        plain = value.item()
        if plain is None or isinstance(plain, (bool, int, float, str)):
            return _encode(plain)
    return str(value)


def _write(path, payload):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(payload, f, ensure_ascii=True, allow_nan=True)


# linprog's integrality argument came with SciPy 1.9: on an older SciPy every MIP would fail.
LOWEST_SCIPY = (1, 9)


def _old_scipy():
    # The script's own import reports a SciPy that is missing.
    try:
        import scipy
        have = tuple(int(part) for part in scipy.__version__.split('.')[:2])
    except (ImportError, ValueError):
        return None
    if have >= LOWEST_SCIPY:
        return None
    return ("SciPy %d.%d or later is needed to solve, and the interpreter %s has SciPy %s"
            % (LOWEST_SCIPY + (sys.executable, scipy.__version__)))


def main():
    script_path, result_path, output_key = sys.argv[1:4]
    started = time.time()
    deadline = None
    if len(sys.argv) == 6 and sys.argv[4] == "--timeout":
        timeout = float(sys.argv[5])
        deadline = started + timeout - min(2.0, 0.1 * timeout)
    extra = [p for p in os.environ.get("TESSEL_PYTHONPATH", "").split(os.pathsep) if p]
    sys.path[0:0] = [os.path.abspath(p) for p in extra]
    if output_key == "scipy_output":
        old = _old_scipy()
        if old:
            _write(result_path, {"ok": False, "kind": "old_module", "error": old})
            return 3
    if output_key == "gurobi_output":
        try:
            import gurobipy  # noqa: F401
        except Exception:
            _write(result_path, {"ok": False, "kind": "missing_gurobipy",
                                 "error": "gurobipy is not installed for " + sys.executable})
            return 3
    with open(script_path, encoding="utf-8") as f:
        source = f.read()
    namespace = {"__name__": "__main__", "__file__": script_path, "__builtins__": __builtins__,
                 "results_container": {}}
    if deadline is not None:
        namespace["solve_deadline"] = deadline
    try:
        exec(compile(source, script_path, "exec"), namespace)
    except SystemExit as e:
        if e.code not in (None, 0):
            _write(result_path, {"ok": False, "kind": "exit", "error": "the script exited with status " + str(e.code)})
            return 1
    except BaseException as e:  # noqa: B036 - every failure of the script is reported
        traceback.print_exc()
        text = type(e).__name__
        if str(e):
            text += ": " + str(e)
        _write(result_path, {"ok": False, "kind": "raised", "error": text})
        return 1
    container = namespace.get("results_container")
    if not isinstance(container, dict) or output_key not in container:
        _write(result_path, {"ok": False, "kind": "no_record",
                             "error": "the script stored no result record under '" + output_key + "'"})
        return 1
    try:
        payload = {"ok": True, "record": _encode(container[output_key])}
        _write(result_path, payload)
    except BaseException as e:  # noqa: B036
        _write(result_path, {"ok": False, "kind": "encode", "error": type(e).__name__ + ": " + str(e)})
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
