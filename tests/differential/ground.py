"""Grounds a model and its data: evaluates sets, data, filters, conditions and decision expressions
and returns the ground model (variables, logical formulas over linear terms, objective), with exact
rational numbers throughout."""
import math
from fractions import Fraction

import modeltext


class Refused(Exception):
    """The model is one that must be refused (bad or missing data); the text says what."""


class Unsure(Exception):
    """The oracle cannot judge this model (a form it does not ground)."""


class Tup(tuple):
    """A tuple value with the names of its fields."""

    def __new__(cls, values, fields):
        t = super().__new__(cls, values)
        t.fields = fields
        return t


class Lin:
    __slots__ = ("c", "k")

    def __init__(self, c=None, k=Fraction(0)):
        self.c = c or {}
        self.k = Fraction(k)

    @staticmethod
    def var(v):
        return Lin({v: Fraction(1)})

    def add(self, o, s=1):
        c = dict(self.c)
        for v, a in o.c.items():
            c[v] = c.get(v, 0) + s * a
            if c[v] == 0:
                del c[v]
        return Lin(c, self.k + s * o.k)

    def scale(self, f):
        if f == 0:
            return Lin()
        return Lin({v: a * f for v, a in self.c.items()}, self.k * f)


# formulas: ("cmp", op, Lin)  meaning Lin op 0; ("and"|"or", a, b); ("not", a); ("const", bool)


class Ground:
    def __init__(self):
        self.vars = {}      # name -> [kind, lb, ub]; kind in float, int, bool
        self.defs = []      # (aux, "ind", formula) | (aux, "min"|"max", [Lin])
        self.cons = []      # formulas that must hold
        self.obj = Lin()
        self.sense = "minimize"
        self.nvars_declared = 0

    def new_aux(self, kind, lb, ub):
        n = "_a%d" % len(self.vars)
        self.vars[n] = [kind, lb, ub]
        return n


def num(v, what="value"):
    if isinstance(v, bool):
        return Fraction(int(v))
    if isinstance(v, Fraction):
        return v
    if isinstance(v, int):
        return Fraction(v)
    raise Unsure("not a number: %r (%s)" % (v, what))


class Grounder:
    def __init__(self, mod_text, dat_text=""):
        self.items = modeltext.parse_model(mod_text)
        self.data = {}
        for n, v in modeltext.parse_data(dat_text or ""):
            self.data[n] = v
        self.g = Ground()
        self.tuples = {}
        self.sets = {}      # name -> list of values
        self.ranges = set()
        self.params = {}    # name -> value | ("indexed", dims, dict)
        self.dvars = {}     # name -> list of index lists
        self.dexprs = {}
        self.has_objective = False

    # ------------------------------------------------------------ data conversion
    def dval(self, d, ftype=None):
        k = d[0]
        if k in ("num", "str", "bool"):
            return d[1]
        if k == "tuple":
            fields = self.tuples.get(ftype)
            vals = []
            for i, e in enumerate(d[1]):
                sub = fields[i][1] if fields and i < len(fields) else None
                vals.append(self.dval(e, sub))
            if fields is not None:
                if len(vals) != len(fields):
                    raise Refused("tuple of %d values for %d fields" % (len(vals), len(fields)))
                return Tup(vals, [f[0] for f in fields])
            return tuple(vals)
        if k in ("list", "set"):
            return [self.dval(e, ftype) for e in d[1]]
        raise Unsure("data form %s as a value" % k)

    def elem(self, v, etype):
        """A set element of the declared type."""
        if etype in self.tuples and isinstance(v, tuple) and not isinstance(v, Tup):
            fields = self.tuples[etype]
            if len(v) != len(fields):
                raise Refused("tuple of %d values for %d fields" % (len(v), len(fields)))
            return Tup(v, [f[0] for f in fields])
        return v

    def check_unique(self, name, vals):
        seen = set()
        for v in vals:
            if v in seen:
                raise Refused("set %s repeats %r" % (name, v))
            seen.add(v)

    # ------------------------------------------------------------ declarations
    def run(self):
        for it in self.items:
            getattr(self, "decl_" + it[0])(*it[1:])
        if not self.has_objective:
            self.g.obj = Lin()
        return self.g

    def decl_tuple(self, n, fields):
        self.tuples[n] = [(f[0], f[1]) for f in fields]

    def index_set(self, e):
        if e[0] == "rangeexpr":
            a, b = self.ground_int(e[1]), self.ground_int(e[2])
            return [Fraction(i) for i in range(int(a), int(b) + 1)]
        if e[0] == "name" and e[1] in self.sets:
            return self.sets[e[1]]
        if e[0] == "name":
            raise Refused("not found: range or set %r" % e[1])
        raise Unsure("index set form %s" % e[0])

    def ground_int(self, e):
        v = self.value(e, {})
        v = num(v)
        if v.denominator != 1:
            raise Unsure("fractional range bound")
        return v

    def decl_range(self, n, bounds):
        if bounds is None:
            d = self.data.get(n)
            if d is None:
                raise Refused("no data for range %s" % n)
            if d[0] != "range":
                raise Refused("range %s given %s" % (n, d[0]))
            a, b = d[1], d[2]
        else:
            a, b = self.ground_int(bounds[0]), self.ground_int(bounds[1])
        self.sets[n] = [Fraction(i) for i in range(int(a), int(b) + 1)]
        self.ranges.add(n)

    def decl_set(self, et, n, value):
        if n in self.data:
            d = self.data[n]
            if d[0] not in ("set", "list"):
                raise Refused("set %s given %s" % (n, d[0]))
            vals = [self.elem(self.dval(e, et), et) for e in d[1]]
        elif value is None or value == "...":
            raise Refused("no data for set %s" % n)
        else:
            if value[0] != "setlit":
                raise Unsure("set value form %s" % value[0])
            vals = [self.elem(self.value(e, {}), et) for e in value[1]]
        for v in vals:
            if et in ("int",) and not (isinstance(v, Fraction) and v.denominator == 1):
                raise Refused("set %s: %r is not an int" % (n, v))
            if et == "string" and not isinstance(v, str):
                raise Refused("set %s: %r is not a string" % (n, v))
        self.check_unique(n, vals)
        self.sets[n] = vals

    def decl_param(self, ptype, n, dims, value, external):
        if n in self.data or (n + "__map") in self.data:
            d = self.data.get(n + "__map") or self.data[n]
            source = "data"
        elif value is None or value == "...":
            raise Refused("no data for %s" % n)
        else:
            d = value
            source = "inline"
        if not dims:
            if source == "data":
                v = self.dval(d, ptype)
            else:
                v = self.value(d, {})
                if ptype in self.tuples and isinstance(v, tuple):
                    v = self.elem(v, ptype)
            self.params[n] = v
            return
        sets = [self.index_set(e) for e in dims]
        table = {}
        conv = self.dval if source == "data" else (lambda e, t=None: self.inline_value(e, t))
        self.fill(n, table, (), sets, d, conv, ptype, source)
        self.params[n] = ("indexed", sets, table)

    def inline_value(self, e, ptype):
        if e[0] == "listlit":
            return [self.inline_value(x, ptype) for x in e[1]]
        v = self.value(e, {})
        if ptype in self.tuples and isinstance(v, tuple):
            v = self.elem(v, ptype)
        return v

    def fill(self, n, table, prefix, sets, d, conv, ptype, source):
        """Stores the data d for the dimensions `sets` under the key prefix."""
        kind = d[0]
        here = sets[0]
        if kind in ("map", "maplit"):
            pairs = d[1]
            for k, v in pairs:
                key = self.dval(k) if source == "data" else self.value(k, {})
                if isinstance(key, tuple) and not isinstance(key, Tup) and not any(
                        isinstance(s, Tup) for s in here) and len(key) == len(sets) and len(sets) > 1:
                    # a tuple key naming one index per dimension
                    self.put(n, table, prefix + tuple(key), conv(v, ptype))
                    continue
                key = self.match_elem(here, key, n)
                if len(sets) == 1:
                    self.put(n, table, prefix + (key,), conv(v, ptype))
                else:
                    self.fill(n, table, prefix + (key,), sets[1:], v, conv, ptype, source)
            return
        if kind in ("list", "listlit"):
            els = d[1]
            if len(sets) == 1 and len(els) == 2 * len(here) and len(here) > 0 and ptype not in self.tuples:
                keys = [self.dval(e) if source == "data" else self.value(e, {}) for e in els[0::2]]
                # only text keys make a flat list a mapping: [1, 10, 2, 20] stays a list of four
                # values, which a declaration of two cannot hold
                if all(isinstance(k, str) for k in keys) and set(keys) == set(here) and len(set(keys)) == len(here):
                    for k, v in zip(keys, els[1::2]):
                        self.put(n, table, prefix + (self.match_elem(here, k, n),), conv(v, ptype))
                    return
            if len(els) != len(here):
                raise Refused("%s: data length %d does not match %d" % (n, len(els), len(here)))
            for key, v in zip(here, els):
                if len(sets) == 1:
                    if v[0] in ("list", "listlit", "map", "maplit"):
                        raise Refused("%s: nested data for one dimension" % n)
                    self.put(n, table, prefix + (key,), conv(v, ptype))
                else:
                    if v[0] not in ("list", "listlit", "map", "maplit"):
                        raise Refused("%s: a value where a row is due" % n)
                    self.fill(n, table, prefix + (key,), sets[1:], v, conv, ptype, source)
            return
        raise Refused("%s: data form %s for an array" % (n, kind))

    def match_elem(self, here, key, n):
        for e in here:
            if e == key:
                return e
        raise Refused("%s: key %r outside its index set" % (n, key))

    def put(self, n, table, key, v):
        if isinstance(v, Fraction) or isinstance(v, (str, bool, tuple)):
            table[key] = v
        else:
            raise Refused("%s: bad element %r" % (n, v))

    def decl_dvar(self, vt, n, dims):
        sets = [self.index_set(e) for e in dims]
        kind = {"float": "float", "float+": "float", "int": "int", "int+": "int", "boolean": "bool"}[vt]
        lb = Fraction(0) if vt in ("float+", "int+", "boolean") else None
        ub = Fraction(1) if vt == "boolean" else None
        self.dvars[n] = (sets, kind)

        def make(prefix, rest):
            if not rest:
                self.g.vars[self.var_id(n, prefix)] = [kind, lb, ub]
                return
            for e in rest[0]:
                make(prefix + (e,), rest[1:])
        make((), sets)

    @staticmethod
    def var_id(n, key):
        if not key:
            return n
        return n + "[" + ",".join(repr(k) for k in key) + "]"

    def decl_dexpr(self, vt, n, its, e):
        scope = set()
        for v, sx, _ in its:
            self.check_names(sx, scope)
            scope.add(v)
        self.check_names(e, scope)
        self.dexprs[n] = (its, e)

    def known(self, n):
        return (n in self.sets or n in self.params or n in self.dvars or n in self.dexprs)

    def check_names(self, e, scope):
        """Every name a declaration reads is declared before it (the body is grounded where used)."""
        if not isinstance(e, tuple) or not e:
            return
        k = e[0]
        if k == "name":
            if e[1] not in scope and not self.known(e[1]):
                raise Refused("undeclared name %s" % e[1])
            return
        if k == "agg":
            inner = set(scope)
            for v, sx, filt in e[2]:
                self.check_names(sx, inner)
                inner.add(v)
                if filt is not None:
                    self.check_names(filt, inner)
            self.check_names(e[3], inner)
            return
        if k == "field":
            self.check_names(e[1], scope)
            return
        if k == "call":
            for a in e[2]:
                self.check_names(a, scope)
            return
        for x in e[1:]:
            if isinstance(x, list):
                for y in x:
                    self.check_names(y, scope)
            else:
                self.check_names(x, scope)

    def decl_objective(self, sense, e):
        self.has_objective = True
        self.g.sense = sense
        self.g.obj = self.lin(self.value(e, {}))

    def decl_constraints(self, stmts):
        for s in stmts:
            self.statement(s, {})

    def statement(self, s, env):
        if s[0] == "forall":
            for env2 in self.bindings(s[1], env):
                for b in s[2]:
                    self.statement(b, env2)
            return
        f = self.formula(self.value(s[1], env))
        if f == ("const", True):
            return
        self.g.cons.append(f)

    # ------------------------------------------------------------ iteration
    def bindings(self, its, env):
        def rec(k, env):
            if k == len(its):
                yield env
                return
            v, s, filt = its[k]
            for e in self.iter_set(s, env):
                env2 = dict(env)
                env2[v] = e
                if filt is not None:
                    c = self.value(filt, env2)
                    if not isinstance(c, (bool, Fraction)):
                        raise Refused("filter over decision variables")
                    if not c:
                        continue
                yield from rec(k + 1, env2)
        return rec(0, env)

    def iter_set(self, s, env):
        if s[0] == "rangeexpr":
            a, b = num(self.value(s[1], env)), num(self.value(s[2], env))
            return [Fraction(i) for i in range(math.ceil(a), math.floor(b) + 1)]
        if s[0] == "name" and s[1] in self.sets:
            return self.sets[s[1]]
        if s[0] == "name":
            raise Refused("not found: range or set %r" % s[1])
        raise Unsure("iteration over %s" % s[0])

    # ------------------------------------------------------------ values
    def lin(self, v):
        if isinstance(v, Lin):
            return v
        if isinstance(v, tuple) and v and v[0] in ("cmp", "and", "or", "not", "const"):
            return self.indicator(v)
        return Lin(k=num(v))

    def indicator(self, f):
        if f[0] == "const":
            return Lin(k=Fraction(int(f[1])))
        a = self.g.new_aux("bool", Fraction(0), Fraction(1))
        self.g.defs.append((a, "ind", f))
        return Lin.var(a)

    def formula(self, v):
        if isinstance(v, bool):
            return ("const", v)
        if isinstance(v, Fraction):
            return ("const", v != 0)
        if isinstance(v, Lin):
            if not v.c:
                return ("const", v.k != 0)
            return ("cmp", "!=", v)
        if isinstance(v, tuple) and v and v[0] in ("cmp", "and", "or", "not", "const"):
            return v
        raise Unsure("not a truth value: %r" % (v,))

    @staticmethod
    def is_formula(v):
        return isinstance(v, tuple) and not isinstance(v, Tup) and bool(v) and v[0] in (
            "cmp", "and", "or", "not", "const")

    @staticmethod
    def ground(v):
        return not isinstance(v, Lin) and not Grounder.is_formula(v)

    def value(self, e, env):
        k = e[0]
        if k == "num":
            return e[1]
        if k == "str":
            return e[1]
        if k == "bool":
            return e[1]
        if k == "paren":
            return self.value(e[1], env)
        if k == "name":
            n = e[1]
            if n in env:
                return env[n]
            if n in self.params:
                p = self.params[n]
                if isinstance(p, tuple) and not isinstance(p, Tup) and p and p[0] == "indexed":
                    raise Refused("whole array %s used as a value" % n)
                return p
            if n in self.dvars:
                sets, kind = self.dvars[n]
                if sets:
                    raise Refused("whole variable array %s used as a value" % n)
                return Lin.var(n)
            if n in self.dexprs:
                its, body = self.dexprs[n]
                if its:
                    raise Refused("indexed dexpr %s used without indices" % n)
                return self.value(body, {})
            raise Refused("undeclared name %s" % n)
        if k == "index":
            return self.index(e, env)
        if k == "field":
            b = self.value(e[1], env)
            if not isinstance(b, Tup):
                raise Unsure("field of a non-tuple")
            if e[2] not in b.fields:
                raise Refused("no field %s" % e[2])
            return b[b.fields.index(e[2])]
        if k == "tuplelit":
            return tuple(self.value(x, env) for x in e[1])
        if k == "neg":
            v = self.value(e[1], env)
            if self.ground(v):
                return -num(v)
            return self.lin(v).scale(-1)
        if k == "bin":
            return self.binop(e[1], self.value(e[2], env), self.value(e[3], env))
        if k == "cmp":
            return self.compare(e[1], self.value(e[2], env), self.value(e[3], env))
        if k in ("and", "or"):
            a, b = self.value(e[1], env), self.value(e[2], env)
            if self.ground(a) and self.ground(b):
                return bool(a) and bool(b) if k == "and" else bool(a) or bool(b)
            return (k, self.formula(a), self.formula(b))
        if k == "imp":
            a, b = self.value(e[1], env), self.value(e[2], env)
            if self.ground(a) and self.ground(b):
                return (not a) or bool(b)
            return ("or", ("not", self.formula(a)), self.formula(b))
        if k == "not":
            a = self.value(e[1], env)
            if self.ground(a):
                return not a
            return ("not", self.formula(a))
        if k == "cond":
            c = self.value(e[1], env)
            if not self.ground(c):
                raise Unsure("condition over decision variables")
            return self.value(e[2] if c else e[3], env)
        if k == "agg":
            return self.aggregate(e, env)
        if k in ("minl", "maxl"):
            return self.minmax(k[:3], [self.value(a, env) for a in e[1]])
        if k == "call":
            args = [self.value(a, env) for a in e[2]]
            if e[1] == "sqrt" and len(args) == 1 and self.ground(args[0]):
                return Fraction(math.sqrt(num(args[0]))).limit_denominator(10**9)
            if e[1] == "abs" and len(args) == 1 and self.ground(args[0]):
                return abs(num(args[0]))
            if e[1] == "sqrt":
                raise Refused("nonlinear: sqrt of decision variables")
            raise Unsure("function %s" % e[1])
        raise Unsure("expression form %s" % k)

    def index(self, e, env):
        subs = []
        while e[0] == "index":
            subs = list(e[2]) + subs
            e = e[1]
        if e[0] != "name":
            raise Unsure("index of a non-name")
        n = e[1]
        key = tuple(self.value(x, env) for x in subs)
        for kk in key:
            if not self.ground(kk):
                raise Unsure("index over decision variables")
        if n in self.dexprs:
            its, body = self.dexprs[n]
            if len(its) != len(key):
                raise Refused("dexpr %s used with %d indices" % (n, len(key)))
            env2 = {}
            for (v, s, _), kk in zip(its, key):
                dom = self.iter_set(s, {})
                env2[v] = self.match(dom, kk, n)
            return self.value(body, env2)
        if n in self.dvars:
            sets, kind = self.dvars[n]
            if len(sets) != len(key):
                raise Refused("%s used with %d indices" % (n, len(key)))
            key = tuple(self.match(s, kk, n) for s, kk in zip(sets, key))
            return Lin.var(self.var_id(n, key))
        if n in self.params:
            p = self.params[n]
            if not (isinstance(p, tuple) and not isinstance(p, Tup) and p and p[0] == "indexed"):
                raise Refused("%s is not indexed" % n)
            sets, table = p[1], p[2]
            if len(sets) != len(key):
                raise Refused("%s used with %d indices" % (n, len(key)))
            key = tuple(self.match(s, kk, n) for s, kk in zip(sets, key))
            if key not in table:
                raise Refused("missing datum %s%r" % (n, key))
            return table[key]
        raise Refused("undeclared name %s" % n)

    @staticmethod
    def match(dom, kk, n):
        for d in dom:
            if d == kk and type(d) is not bool and (isinstance(d, str) == isinstance(kk, str)):
                return d
        raise Refused("index %r outside the domain of %s" % (kk, n))

    def binop(self, op, a, b):
        if self.ground(a) and self.ground(b):
            a, b = num(a), num(b)
            if op == "+":
                return a + b
            if op == "-":
                return a - b
            if op == "*":
                return a * b
            if b == 0:
                raise Refused("division by zero")
            return a / b
        if op in "+-":
            return self.lin(a).add(self.lin(b), 1 if op == "+" else -1)
        if op == "*":
            if self.ground(a):
                return self.lin(b).scale(num(a))
            if self.ground(b):
                return self.lin(a).scale(num(b))
            la, lb = self.lin(a), self.lin(b)
            if not la.c:
                return lb.scale(la.k)
            if not lb.c:
                return la.scale(lb.k)
            raise Refused("nonlinear: product of decision variables")
        if self.ground(b):
            if num(b) == 0:
                raise Refused("division by zero")
            return self.lin(a).scale(1 / num(b))
        raise Refused("nonlinear: division by decision variables")

    def compare(self, op, a, b):
        if self.ground(a) and self.ground(b):
            if isinstance(a, (str, tuple)) or isinstance(b, (str, tuple)):
                if op == "==":
                    return a == b
                if op == "!=":
                    return a != b
                if isinstance(a, str) and isinstance(b, str):
                    return {"<": a < b, ">": a > b, "<=": a <= b, ">=": a >= b}[op]
                raise Unsure("ordering of tuples")
            a, b = num(a), num(b)
            return {"==": a == b, "!=": a != b, "<=": a <= b, ">=": a >= b, "<": a < b, ">": a > b}[op]
        d = self.lin(a).add(self.lin(b), -1)
        if not d.c:
            k = d.k
            return {"==": k == 0, "!=": k != 0, "<=": k <= 0, ">=": k >= 0, "<": k < 0, ">": k > 0}[op]
        return ("cmp", op, d)

    def aggregate(self, e, env):
        kind, its, body = e[1], e[2], e[3]
        vals = [self.value(body, env2) for env2 in self.bindings(its, env)]
        if kind == "sum":
            if all(self.ground(v) for v in vals):
                return sum((num(v) for v in vals), Fraction(0))
            tot = Lin()
            for v in vals:
                tot = tot.add(self.lin(v))
            return tot
        if not vals:
            raise Unsure("min or max over an empty set")
        return self.minmax(kind, vals)

    def minmax(self, kind, vals):
        if all(self.ground(v) for v in vals):
            vs = [num(v) for v in vals]
            return min(vs) if kind == "min" else max(vs)
        lins = [self.lin(v) for v in vals]
        a = self.g.new_aux("float", None, None)
        self.g.defs.append((a, kind, lins))
        return Lin.var(a)


def ground(mod_text, dat_text=""):
    return Grounder(mod_text, dat_text).run()
