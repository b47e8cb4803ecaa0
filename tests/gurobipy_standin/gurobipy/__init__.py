"""A test stand-in for the part of gurobipy that Tessel's generated scripts use.

It is test support, not a product and not the real library: it lets the test suite run every
generated Gurobi script and solve the model with SciPy's ``linprog`` (HiGHS), so that the Gurobi
back end can be compared with the SciPy back end on the same models. It is strict on purpose:
anything a wrong script could lean on raises instead of quietly working.

Where it behaves as the real package does (tests/fixtures/gurobipy_behaviour/cases.tsv runs the
same calls on both): strict ``<``/``>`` raise ``TypeError`` (so do ``min``/``max`` of variables),
``!=`` and the truth value of a comparison raise ``GurobiError``; names longer than 255
characters are refused; ``addVars`` over several lists splices tuple members into the key and
takes its names as a text, a list or a mapping; unnamed variables are ``C<index>``, unnamed rows
``R<index>``; a right-hand side of +-infinity (or +-``GRB.INFINITY``) is met or infeasible as
with the real package; ``NodeCount`` after a model without integers is 0.0, ``MIPGap`` and
``ObjVal`` raise ``AttributeError`` where there is none.

Deviations from real gurobipy (13.0), all in one place:

* Stricter than the real package, on purpose (anything a wrong script could lean on raises):
  the truth value of a variable or an expression raises ``GurobiError`` (the real package calls
  every one true); ``addConstr`` takes only a comparison built from ``<=``, ``>=`` or ``==``, or
  a truth value (a row met or not, as with the real package); the indicator variable must be
  binary; a truth value is no coefficient. A key of ``addVars`` with a tuple member raises ``GurobiError``
  (the reference asks for scalar members; the real package takes them, names them by their repr
  and its patterns never match them); a variable name outside ASCII raises ``GurobiError`` at
  once (the real package stores ``addVars`` names as Latin-1 and then fails to read ``VarName``
  with ``UnicodeDecodeError``).
* Only linear models: ``Var``/``LinExpr`` support ``+``, ``-``, unary minus, multiplication and
  division by numbers. A product of two expressions, a power or a division by an expression
  raises ``GurobiError``.
* The model is solved by ``scipy.optimize.linprog(method='highs')`` with integrality, when
  ``optimize()`` is called; there is no presolve, no callbacks, no incremental re-solve. The
  answers are HiGHS's, with its tolerances and its faults (Debian's SciPy 1.10.1 bundles a HiGHS
  whose MIP presolve is wrong on some models).
* Statuses are OPTIMAL, INFEASIBLE, UNBOUNDED and INF_OR_UNBD. HiGHS's "infeasible or
  unbounded" answer becomes INF_OR_UNBD while ``DualReductions`` is 1 (the default); with it set
  to 0 the stand-in decides between INFEASIBLE and UNBOUNDED by a feasibility solve. Any other
  HiGHS outcome (time or iteration limits, numerical trouble) raises ``GurobiError``.
* ``setParam`` accepts ``DualReductions``, and ``FeasibilityTol`` and ``IntFeasTol`` within the
  real package's ranges; these become HiGHS's primal and MIP feasibility tolerances. A SciPy
  whose ``linprog`` does not pass the MIP tolerance on holds integer columns to 1e-6: there an
  answer with an integer column further off than the tolerance is branched on (up to six
  columns deep) and the better side's answer taken. Every other parameter raises ``GurobiError``.
* Attributes: the model has ``status``, ``ObjVal``, ``MIPGap`` (``AttributeError`` for a model
  without integer variables, 0.0 otherwise), ``Runtime``, ``NodeCount``, ``IterCount``; a
  variable has ``VarName``, ``X``, ``LB``, ``UB``, ``VType``. ``ObjVal`` and ``X`` before an
  optimal solve raise ``AttributeError``. No other attribute exists (no ``Params``, no
  ``getConstrs``).
* Names: ``addVars`` names its elements ``name[k]`` (a tuple key joined by ``,`` as gurobipy does).
  Duplicate names are not refused.
* Calls and keywords that are not implemented raise (``AttributeError``/``TypeError``).
* General constraints: ``addGenConstrIndicator`` only. An indicator is lowered, when the model
  is solved, into big-M rows whose M comes from the bounds of the variables in its constraint:
  the declared bounds, tightened by every ``addConstr`` row over a single variable (such a row is
  a bound). Where the side of the constraint that the lowering needs has a variable without a
  finite bound, ``optimize()`` raises ``GurobiError``: the stand-in never guesses an M (the real
  package handles indicators itself and solves such models). The indicator variable must be
  binary, the value 0 or 1.
"""

import itertools
import math
import time

__all__ = ["GRB", "Model", "Var", "LinExpr", "TempConstr", "Constr", "quicksum", "tupledict", "GurobiError"]


class GurobiError(Exception):
    """The stand-in's error for anything real gurobipy would refuse or that it does not model."""


class _Param:
    DualReductions = "DualReductions"


class GRB:
    BINARY = "B"
    INTEGER = "I"
    CONTINUOUS = "C"
    INFINITY = 1e100
    MINIMIZE = 1
    MAXIMIZE = -1
    LOADED = 1
    OPTIMAL = 2
    INFEASIBLE = 3
    INF_OR_UNBD = 4
    UNBOUNDED = 5
    LESS_EQUAL = "<"
    GREATER_EQUAL = ">"
    EQUAL = "="
    Param = _Param


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) or type(value).__name__ in (
        "float64", "int64", "float32", "int32")


def _as_expr(value):
    if isinstance(value, LinExpr):
        return value
    if isinstance(value, Var):
        return LinExpr({value._index: 1.0}, 0.0, value._model)
    if isinstance(value, bool):
        raise GurobiError("A truth value is not a linear expression: " + repr(value))
    if _is_number(value):
        if math.isnan(float(value)):
            raise GurobiError("NaN in a linear expression")
        return LinExpr({}, float(value), None)
    return None


class _Linear:
    """Arithmetic and comparisons shared by Var and LinExpr."""

    __slots__ = ()

    def __add__(self, other):
        o = _as_expr(other)
        if o is None:
            return NotImplemented
        return _as_expr(self)._combine(o, 1.0)

    __radd__ = __add__

    def __sub__(self, other):
        o = _as_expr(other)
        if o is None:
            return NotImplemented
        return _as_expr(self)._combine(o, -1.0)

    def __rsub__(self, other):
        o = _as_expr(other)
        if o is None:
            return NotImplemented
        return o._combine(_as_expr(self), -1.0)

    def __neg__(self):
        return _as_expr(self)._scaled(-1.0)

    def __pos__(self):
        return _as_expr(self)

    def __mul__(self, other):
        if isinstance(other, (Var, LinExpr)):
            raise GurobiError("The stand-in models linear expressions only (product of two expressions)")
        if isinstance(other, bool) or not _is_number(other):
            return NotImplemented
        return _as_expr(self)._scaled(float(other))

    __rmul__ = __mul__

    def __truediv__(self, other):
        if isinstance(other, bool) or not _is_number(other):
            raise GurobiError("Division by a non-constant is not linear")
        return _as_expr(self)._scaled(1.0 / float(other))

    def __le__(self, other):
        return TempConstr(self, "<=", other)

    def __ge__(self, other):
        return TempConstr(self, ">=", other)

    def __eq__(self, other):
        return TempConstr(self, "==", other)

    def __ne__(self, other):
        raise GurobiError("Inequality constraints not supported")

    # No strict comparison: Python then raises TypeError ("'<' not supported between ..."),
    # as with the real package, for rows and for min()/max() alike.
    def __lt__(self, other):
        return NotImplemented

    def __gt__(self, other):
        return NotImplemented

    def __bool__(self):
        raise GurobiError("A variable or expression has no truth value")

    def __pow__(self, other):
        raise GurobiError("The stand-in models linear expressions only (power)")

    __rtruediv__ = __rpow__ = __pow__


class Var(_Linear):
    __slots__ = ("_model", "_index", "_name", "_lb", "_ub", "_vtype", "_x")

    def __init__(self, model, index, name, lb, ub, vtype):
        self._model = model
        self._index = index
        self._name = name
        self._lb = lb
        self._ub = ub
        self._vtype = vtype
        self._x = None

    __hash__ = object.__hash__

    @property
    def VarName(self):
        return self._name

    @property
    def LB(self):
        return self._lb

    @property
    def UB(self):
        return self._ub

    @property
    def VType(self):
        return self._vtype

    @property
    def X(self):
        if self._x is None:
            raise AttributeError("Unable to retrieve attribute 'X'")
        return self._x

    def __repr__(self):
        return "<gurobi.Var " + self._name + ">"


class LinExpr(_Linear):
    __slots__ = ("_coefs", "_constant", "_model")

    def __init__(self, coefs=None, constant=0.0, model=None):
        self._coefs = dict(coefs or {})
        self._constant = float(constant)
        self._model = model

    __hash__ = object.__hash__

    def _combine(self, other, factor):
        if self._model is not None and other._model is not None and self._model is not other._model:
            raise GurobiError("Variables of two models in one expression")
        coefs = dict(self._coefs)
        for k, v in other._coefs.items():
            coefs[k] = coefs.get(k, 0.0) + factor * v
        return LinExpr(coefs, self._constant + factor * other._constant, self._model or other._model)

    def _scaled(self, factor):
        if math.isnan(factor) or math.isinf(factor):
            raise GurobiError("Non-finite coefficient in a linear expression")
        return LinExpr({k: v * factor for k, v in self._coefs.items()}, self._constant * factor, self._model)

    def getConstant(self):
        return self._constant

    def size(self):
        return len(self._coefs)

    def getCoeff(self, i):
        return list(self._coefs.values())[i]

    def __repr__(self):
        terms = " + ".join(str(v) + " C" + str(k) for k, v in self._coefs.items())
        return "<gurobi.LinExpr: " + (terms + " + " if terms else "") + str(self._constant) + ">"


class TempConstr:
    """A comparison waiting for addConstr."""

    __slots__ = ("_expr", "_sense")

    def __init__(self, left, sense, right):
        lhs = _as_expr(left)
        rhs = _as_expr(right)
        if lhs is None or rhs is None:
            raise GurobiError("A constraint compares linear expressions and numbers only")
        self._expr = lhs._combine(rhs, -1.0)
        self._sense = sense

    def __bool__(self):
        raise GurobiError("Constraint has no bool value (are you trying \"lb <= expr <= ub\"?)")


class Constr:
    __slots__ = ("ConstrName", "_row")

    def __init__(self, name, row):
        self.ConstrName = name
        self._row = row


class tupledict(dict):
    """The result of addVars: a dict keyed by the index values."""


def quicksum(items):
    total = LinExpr()
    for item in items:
        term = _as_expr(item)
        if term is None:
            raise GurobiError("quicksum of a value that is not linear: " + repr(item))
        total = total._combine(term, 1.0)
    return total


def _keys_of(indices):
    if len(indices) == 1:
        source = indices[0]
        if isinstance(source, int) and not isinstance(source, bool):
            return list(range(source))
        return list(source)
    parts = []
    for part in indices:
        if isinstance(part, int) and not isinstance(part, bool):
            parts.append(range(part))
        else:
            parts.append(list(part))
    # Tuple members of the lists are spliced into the key, as the real package does.
    return [tuple(m for member in combo for m in (member if isinstance(member, tuple) else (member,)))
            for combo in itertools.product(*parts)]


def _element_name(name, key):
    if isinstance(key, tuple):
        return name + "[" + ",".join(str(k) for k in key) + "]"
    return name + "[" + str(key) + "]"


_MAX_NAME = 255


def _check_name(name, ascii_only):
    if not isinstance(name, str):
        raise TypeError("name must be text")
    if len(name) > _MAX_NAME:
        raise GurobiError("Name too long (maximum name length is 255 characters)")
    if ascii_only and not name.isascii():
        raise GurobiError("Variable names are stored as ASCII: " + ascii(name))
    return name


def _infinite(value):
    return abs(value) >= GRB.INFINITY


def _check_bound(value, what):
    if isinstance(value, bool) or not _is_number(value):
        raise GurobiError(what + " must be a number, not " + repr(value))
    value = float(value)
    if math.isnan(value):
        raise GurobiError(what + " is NaN")
    return value



# How many integer columns the stand-in branches on, one below the other, where SciPy does not
# pass IntFeasTol on.
_MAX_BRANCH_DEPTH = 6


def _old_highs():
    # The HiGHS of SciPy releases before 1.15 gives wrong MIP optima, false verdicts and aborts out
    # of its presolve; without presolve it is right.
    import scipy

    return tuple(int(p) for p in scipy.__version__.split(".")[:2]) < (1, 15)


def _highs_options(mip):
    # LPs there solve without presolve; MIPs are confirmed by a second solve (see optimize).
    return {"presolve": False} if not mip and _old_highs() else {}


class Model:
    def __init__(self, name=""):
        self._name = name
        self._vars = []
        self._rows = []
        self._indicators = []
        self._objective = LinExpr()
        self._sense = GRB.MINIMIZE
        self._params = {"DualReductions": 1}
        self._status = GRB.LOADED
        self._objval = None
        self._stats = {"Runtime": 0.0, "NodeCount": 0.0, "IterCount": 0.0}

    # -- building
    def addVar(self, lb=0.0, ub=GRB.INFINITY, obj=0.0, vtype=GRB.CONTINUOUS, name=""):
        if vtype not in (GRB.CONTINUOUS, GRB.INTEGER, GRB.BINARY):
            raise GurobiError("Unknown variable type " + repr(vtype))
        lb = _check_bound(lb, "lb")
        ub = _check_bound(ub, "ub")
        if vtype == GRB.BINARY:
            lb, ub = max(lb, 0.0), min(ub, 1.0)
        if obj != 0.0:
            raise GurobiError("The stand-in takes objective coefficients through setObjective only")
        index = len(self._vars)
        var = Var(self, index, _check_name(name, True) or "C" + str(index), lb, ub, vtype)
        self._vars.append(var)
        return var

    def addVars(self, *indices, lb=0.0, ub=GRB.INFINITY, obj=0.0, vtype=GRB.CONTINUOUS, name=""):
        if not indices:
            raise TypeError("addVars needs at least one index argument")
        result = tupledict()
        keys = _keys_of(indices)
        if isinstance(name, (list, tuple)):
            if len(name) != len(keys):
                raise GurobiError("addVars: " + str(len(name)) + " names for " + str(len(keys)) + " variables")
            names = list(name)
        elif isinstance(name, dict):
            names = [name[key] for key in keys]
        else:
            names = [_element_name(name, key) if name else "" for key in keys]
        for key, var_name in zip(keys, names):
            if isinstance(key, tuple) and any(isinstance(k, tuple) for k in key):
                raise GurobiError("The members of an addVars key must be scalars, not " + repr(key))
            if key in result:
                raise GurobiError("Duplicate index in addVars: " + repr(key))
            result[key] = self.addVar(lb=lb, ub=ub, obj=obj, vtype=vtype, name=var_name)
        return result

    def addConstr(self, constr, name=""):
        if isinstance(constr, bool):
            # A comparison Python already decided: the real package keeps it as a row without
            # variables, met or not.
            constr = TempConstr(LinExpr(), "<=", 0.0 if constr else -1.0)
        if not isinstance(constr, TempConstr):
            raise GurobiError("addConstr needs a comparison built with <=, >= or ==, not " + repr(constr))
        _check_name(name, False)
        row = (dict(constr._expr._coefs), constr._sense, -constr._expr._constant)
        self._rows.append(row)
        return Constr(name or "R" + str(len(self._rows) - 1), len(self._rows) - 1)

    def addGenConstrIndicator(self, binvar, binval, lhs, sense=None, rhs=None, name=""):
        if not isinstance(binvar, Var) or binvar._model is not self or binvar._vtype != GRB.BINARY:
            raise GurobiError("The indicator variable must be a binary variable of this model")
        if binval is not True and binval is not False and binval not in (0, 1):
            raise GurobiError("The indicator value must be 0 or 1, not " + repr(binval))
        if isinstance(lhs, TempConstr):
            if sense is not None or rhs is not None:
                raise GurobiError("A constraint argument takes no sense and right-hand side")
            constr = lhs
        else:
            senses = {GRB.LESS_EQUAL: "<=", GRB.GREATER_EQUAL: ">=", GRB.EQUAL: "=="}
            if sense not in senses or _as_expr(lhs) is None or _as_expr(rhs) is None:
                raise GurobiError("An indicator needs a linear constraint")
            constr = TempConstr(lhs, senses[sense], rhs)
        _check_name(name, False)
        self._indicators.append((binvar._index, int(binval), dict(constr._expr._coefs), constr._sense,
                                 -constr._expr._constant, name))
        return Constr(name, -1)

    def setObjective(self, expr, sense=GRB.MINIMIZE):
        objective = _as_expr(expr)
        if objective is None:
            raise GurobiError("The objective must be linear, not " + repr(expr))
        if sense not in (GRB.MINIMIZE, GRB.MAXIMIZE):
            raise GurobiError("Unknown objective sense " + repr(sense))
        self._objective = objective
        self._sense = sense

    def copy(self):
        import copy
        return copy.deepcopy(self)

    def setParam(self, param, value):
        # The tolerances are checked against the real package's ranges.
        tolerances = {"FeasibilityTol": (1e-9, 1e-2), "IntFeasTol": (1e-9, 1e-1), "OptimalityTol": (1e-9, 1e-2)}
        if param in tolerances:
            low, high = tolerances[param]
            if isinstance(value, bool) or not _is_number(value) or not low <= float(value) <= high:
                raise GurobiError("Unable to set parameter " + param + " to " + repr(value))
            self._params[param] = float(value)
            return
        if param != GRB.Param.DualReductions:
            raise GurobiError("The stand-in does not model the parameter " + repr(param))
        if value not in (0, 1):
            raise GurobiError("DualReductions is 0 or 1")
        self._params[param] = int(value)

    def update(self):
        pass

    def getVars(self):
        return list(self._vars)

    # -- solving
    def _bounds_with_rows(self):
        # Declared bounds tightened by what the rows imply (the indicator rows excluded), as the
        # compilers' row-bound pass derives them: each row's activity bounds, passed over the rows
        # until nothing moves (four passes at most), each new side widened by the rounding of its
        # sum and an integer's rounded inward.
        big = GRB.INFINITY
        lower = [-math.inf if v._lb <= -big else v._lb for v in self._vars]
        upper = [math.inf if v._ub >= big else v._ub for v in self._vars]
        whole = [v._vtype != GRB.CONTINUOUS for v in self._vars]
        rows = []
        for coefs, sense, rhs in self._rows:
            terms = [(k, a) for k, a in coefs.items() if a != 0.0]
            if terms and not _infinite(rhs):
                rows.append((terms, -math.inf if sense == "<=" else rhs, math.inf if sense == ">=" else rhs))

        def tighten(k, v, up):
            if whole[k]:
                v = math.floor(v + 1e-9 * max(1.0, abs(v))) if up else math.ceil(v - 1e-9 * max(1.0, abs(v)))
            if not math.isfinite(v) or abs(v) >= 1e30:
                return False
            step = 1e-9 * max(1.0, abs(v))
            if up and v < upper[k] - step and v >= lower[k]:
                upper[k] = v
                return True
            if not up and v > lower[k] + step and v <= upper[k]:
                lower[k] = v
                return True
            return False

        for _ in range(4):
            moved = False
            for terms, rlo, rhi in rows:
                mins = [a * (lower[k] if a > 0 else upper[k]) for k, a in terms]
                maxs = [a * (upper[k] if a > 0 else lower[k]) for k, a in terms]
                open_min = sum(1 for m in mins if not math.isfinite(m))
                open_max = sum(1 for m in maxs if not math.isfinite(m))
                amin = sum(m for m in mins if math.isfinite(m))
                amax = sum(m for m in maxs if math.isfinite(m))
                mag = sum(abs(m) for m in mins + maxs if math.isfinite(m))
                ends = [abs(r) for r in (rlo, rhi) if math.isfinite(r)]
                slack = (1e-11 + 2.3e-16 * len(terms)) * (mag + max(ends + [0.0]))
                for (k, a), mn, mx in zip(terms, mins, maxs):
                    if math.isfinite(rhi) and (open_min == 0 or (open_min == 1 and not math.isfinite(mn))):
                        rest = amin - (mn if math.isfinite(mn) else 0.0)
                        v = (rhi - rest) / a
                        moved |= tighten(k, v + slack / abs(a), True) if a > 0 else tighten(k, v - slack / abs(a), False)
                    if math.isfinite(rlo) and (open_max == 0 or (open_max == 1 and not math.isfinite(mx))):
                        rest = amax - (mx if math.isfinite(mx) else 0.0)
                        v = (rlo - rest) / a
                        moved |= tighten(k, v - slack / abs(a), False) if a > 0 else tighten(k, v + slack / abs(a), True)
            if not moved:
                break
        lower = [-big if not math.isfinite(v) else v for v in lower]
        upper = [big if not math.isfinite(v) else v for v in upper]
        return lower, upper

    def _indicator_rows(self):
        lower, upper = self._bounds_with_rows()
        big = GRB.INFINITY
        rows = []

        def largest(coefs, name):
            # The largest value of sum(a * x) within the bounds; it must be finite.
            total = 0.0
            for k, a in coefs.items():
                if a == 0.0:
                    continue
                end = upper[k] if a > 0 else lower[k]
                if abs(end) >= big:
                    raise GurobiError("Indicator constraint " + repr(name) + ": variable " +
                                      self._vars[k]._name + " has no finite bound, so no big-M can be derived")
                total += a * end
            return total

        for y, val, coefs, sense, rhs, name in self._indicators:
            parts = []
            if sense in ("<=", "=="):
                parts.append((coefs, rhs))
            if sense in (">=", "=="):
                parts.append(({k: -a for k, a in coefs.items()}, -rhs))
            for c, r in parts:
                m = max(largest(c, name) - r, 0.0)
                # c.x - r <= m * (1 - y) when val is 1, c.x - r <= m * y when val is 0.
                row = dict(c)
                if val == 1:
                    row[y] = row.get(y, 0.0) + m
                    rows.append((row, "<=", r + m))
                else:
                    row[y] = row.get(y, 0.0) - m
                    rows.append((row, "<=", r))
        return rows

    def _matrices(self):
        import numpy as np
        from scipy.sparse import csr_matrix

        n = len(self._vars)
        ub_rows, eq_rows = [], []
        for coefs, sense, rhs in self._rows + self._indicator_rows():
            if _infinite(rhs):
                continue  # always met, or the model is infeasible (_trivially_infeasible)
            if sense == "<=":
                ub_rows.append((coefs, rhs))
            elif sense == ">=":
                ub_rows.append(({k: -v for k, v in coefs.items()}, -rhs))
            else:
                eq_rows.append((coefs, rhs))

        def build(rows):
            if not rows:
                return None, None
            data, ri, ci = [], [], []
            for r, (coefs, _) in enumerate(rows):
                for k, v in coefs.items():
                    if v != 0.0:
                        data.append(v)
                        ri.append(r)
                        ci.append(k)
            return csr_matrix((data, (ri, ci)), shape=(len(rows), n)), np.array([rhs for _, rhs in rows])

        a_ub, b_ub = build(ub_rows)
        a_eq, b_eq = build(eq_rows)
        big = GRB.INFINITY
        bounds = [(None if v._lb <= -big else v._lb, None if v._ub >= big else v._ub) for v in self._vars]
        integrality = [0 if v._vtype == GRB.CONTINUOUS else 1 for v in self._vars]
        return a_ub, b_ub, a_eq, b_eq, bounds, integrality

    def _trivially_infeasible(self, a_ub, a_eq):
        # Rows without any variable, and rows whose right-hand side is infinite, are checked
        # here: HiGHS never sees them. An infinite side is met only where it is the loose one.
        for coefs, sense, rhs in self._rows:
            if _infinite(rhs):
                if sense == "==" or (sense == "<=") != (rhs > 0):
                    return True
                continue
            if any(v != 0.0 for v in coefs.values()):
                continue
            if (sense == "<=" and 0.0 > rhs + 1e-9) or (sense == ">=" and 0.0 < rhs - 1e-9) or (
                    sense == "==" and abs(rhs) > 1e-9):
                return True
        return any(v._lb > v._ub for v in self._vars)

    def optimize(self):
        from scipy.optimize import linprog

        start = time.perf_counter()
        n = len(self._vars)
        a_ub, b_ub, a_eq, b_eq, bounds, integrality = self._matrices()
        self._objval = None
        for v in self._vars:
            v._x = None
        if self._trivially_infeasible(a_ub, a_eq):
            self._finish(GRB.INFEASIBLE, start)
            return
        sign = -1.0 if self._sense == GRB.MAXIMIZE else 1.0
        c = [0.0] * n
        for k, v in self._objective._coefs.items():
            c[k] = sign * v
        if n == 0:
            self._objval = self._objective._constant
            self._finish(GRB.OPTIMAL, start)
            return
        mip = any(integrality)
        res = self._linprog(c, a_ub, b_ub, a_eq, b_eq, bounds, integrality, **_highs_options(mip))
        if mip and _old_highs():
            # That HiGHS's MIP presolve can be wrong; a solve without it has the last word when it
            # ends in time (without presolve it can search long where presolve is quick and right).
            confirm = self._linprog(c, a_ub, b_ub, a_eq, b_eq, bounds, integrality, presolve=False,
                                    time_limit=max(10.0, 10 * (time.perf_counter() - start)))
            if confirm.status in (0, 2, 3):
                res = confirm
        self._stats["IterCount"] = float(getattr(res, "nit", 0) or 0)
        self._stats["NodeCount"] = float(getattr(res, "mip_node_count", 0) or 0) if mip else 0.0
        self._mip = mip
        if res.status == 0:
            for var, value in zip(self._vars, res.x):
                var._x = float(value)
            self._objval = sign * float(res.fun) + self._objective._constant
            self._mip_gap = float(getattr(res, "mip_gap", 0.0) or 0.0)
            self._finish(GRB.OPTIMAL, start)
        elif res.status == 2:
            self._finish(GRB.INFEASIBLE, start)
        elif res.status == 3 or (res.status == 4 and "unbounded or infeasible" in str(res.message)):
            self._finish(self._unbounded_or_ask(a_ub, b_ub, a_eq, b_eq, bounds, integrality), start)
        else:
            raise GurobiError("HiGHS ended with status " + str(res.status) + ": " + str(res.message))

    def _linprog(self, c, a_ub, b_ub, a_eq, b_eq, bounds, integrality, depth=0, **options):
        # The tolerances the script set become HiGHS's own (a SciPy that does not know an option
        # warns and goes on: the warning is not the script's).
        import warnings
        from scipy.optimize import OptimizeWarning, linprog

        if "FeasibilityTol" in self._params:
            options["primal_feasibility_tolerance"] = self._params["FeasibilityTol"]
        tolerances = [self._params[k] for k in ("FeasibilityTol", "IntFeasTol") if k in self._params]
        if tolerances and any(integrality):
            options["mip_feasibility_tolerance"] = min(tolerances)
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always", OptimizeWarning)
            res = linprog(c, A_ub=a_ub, b_ub=b_ub, A_eq=a_eq, b_eq=b_eq, bounds=bounds, method="highs",
                          integrality=integrality if any(integrality) else None, options=options or None)
        ignored = any("mip_feasibility_tolerance" in str(w.message) for w in said)
        if ignored and res.status == 0 and depth < _MAX_BRANCH_DEPTH:
            res = self._held_to(min(tolerances), res, c, a_ub, b_ub, a_eq, b_eq, bounds, integrality, options,
                                depth)
        return res

    def _held_to(self, tol, res, c, a_ub, b_ub, a_eq, b_eq, bounds, integrality, options, depth):
        # A SciPy that does not pass the integrality tolerance on holds integer columns to HiGHS's
        # 1e-6, where the real solver holds them to IntFeasTol: the column furthest off its value
        # is branched on, as the real solver's search would, and the better side's answer taken.
        off = [(abs(v - round(v)), k) for k, v in enumerate(res.x) if integrality[k]]
        worst, k = max(off, default=(0.0, -1))
        if worst <= tol:
            return res
        v = float(res.x[k])
        best = None
        for lo, hi in ((bounds[k][0], math.floor(v)), (math.ceil(v), bounds[k][1])):
            if (lo is not None and hi is not None and lo > hi):
                continue
            side = list(bounds)
            side[k] = (lo, hi)
            r = self._linprog(c, a_ub, b_ub, a_eq, b_eq, side, integrality, depth=depth + 1, **options)
            if r.status == 0 and (best is None or r.fun < best.fun):
                best = r
        return best if best is not None else res

    def _unbounded_or_ask(self, a_ub, b_ub, a_eq, b_eq, bounds, integrality):
        # HiGHS's unbounded answer for a MIP may stand for "infeasible or unbounded".
        res = self._linprog([0.0] * len(self._vars), a_ub, b_ub, a_eq, b_eq, bounds, integrality,
                            **_highs_options(any(integrality)))
        if res.status == 0:
            return GRB.UNBOUNDED
        if self._params["DualReductions"]:
            return GRB.INF_OR_UNBD
        return GRB.INFEASIBLE

    def _finish(self, status, start):
        self._status = status
        self._stats["Runtime"] = time.perf_counter() - start

    # -- attributes
    @property
    def status(self):
        return self._status

    @property
    def Status(self):
        return self._status

    @property
    def ObjVal(self):
        if self._status != GRB.OPTIMAL or self._objval is None:
            raise AttributeError("Unable to retrieve attribute 'ObjVal'")
        return self._objval

    @property
    def MIPGap(self):
        if self._status != GRB.OPTIMAL or not getattr(self, "_mip", False):
            raise AttributeError("Unable to retrieve attribute 'MIPGap'")
        return self._mip_gap

    @property
    def Runtime(self):
        return self._stats["Runtime"]

    @property
    def NodeCount(self):
        return self._stats["NodeCount"]

    @property
    def IterCount(self):
        return self._stats["IterCount"]
