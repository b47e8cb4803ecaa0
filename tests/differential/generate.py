#!/usr/bin/env python3
"""Seeded generator of whole random models (.mod and .dat text) over the forms of the grammar
document. Every form a model uses is recorded by name, so a run can count how often each is drawn.
usage: generate.py SEED [OUTDIR]"""
import random
import sys
from collections import Counter

from gen_data import DataForms
from gen_logic import LogicForms
from gen_numerics import NumericForms
from gen_terms import TermForms
from gen_text import lit, numtext  # noqa: F401


class Gen(DataForms, TermForms, LogicForms, NumericForms):
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.seed = seed
        self.decls = []     # lines of the model before the objective
        self.cons = []      # constraint statements
        self.dat = []       # data assignments
        self.obj = None
        self.forms = Counter()
        self.n = 0
        self.sets = []
        self.scalars = []   # (name, value) whole inline or data scalars
        self.params = []    # dicts
        self.vars = []      # dicts
        self.dexprs = []
        self.tuples = []
        self.logic_ok = []  # bounded variable references usable in logic: (text, whole, lo, hi, is_bool)
        self.obj_extra = []
        # one model in twenty carries one fault of its data, one in twenty one refused form; the
        # others hold neither, so that they reach the solvers
        self.family = {0: "bad data", 10: "refused form"}.get(seed % 20, "normal")
        self.arc_cost = None   # the cost of a flow over arcs, a term of the objective
        self.obj_cmp = False   # a comparison in the objective (refused by the SciPy back end)
        self.expect = []    # the refusals the model is owed: form, marks of its model and data lines, name

    # ---------------------------------------------------------------- helpers
    def f(self, form):
        self.forms[form] += 1

    def refuse(self, form, mark=None, dmark=None, name=None):
        """Records a refused form with what locates it: a text of its model line, of its data line,
        the name the message must give (run.py turns the marks into line numbers)."""
        self.f(form)
        self.expect.append({"form": form, "mark": mark, "dmark": dmark, "name": name})

    def name(self, p):
        self.n += 1
        if p in ("x", "z") and self.chance(0.05):
            self.f("names: a variable named like a solver's own column (C<k>)")
            return "C%d" % self.n
        return "%s%d" % (p, self.n)

    def chance(self, p):
        return self.r.random() < p

    def pick(self, seq):
        return self.r.choice(seq)

    def const(self, lo=-4, hi=8, whole=None):
        if whole is None:
            whole = self.chance(0.65)
        v = self.r.randint(lo, hi)
        if whole:
            if v < 0:
                self.f("constant: negative")
            else:
                self.f("constant: whole")
            return v
        self.f("constant: fractional")
        return v + self.pick([0.5, 0.25, 0.75, -0.5])

    def numlit(self, x):
        t = numtext(x)
        if isinstance(x, float) and self.chance(0.1) and "e" not in t:
            # other spellings of the same number
            if x == 0.5:
                self.f("lexical: number .5")
                return ".5"
            if x == int(x) + 0.0:
                self.f("lexical: number 7.")
                return "%d." % int(x)
            self.f("lexical: number with exponent")
            return "%se0" % t
        return t

    # ---------------------------------------------------------------- constraints
    def row(self, ctx):
        k = self.pick(["lin", "lin", "lin", "lin", "logic", "logic", "logic", "const", "treevalue"])
        if k == "const":
            return self.const_row(ctx)
        if k == "logic":
            s = self.logic_stmt(ctx)
            if s:
                return s
        if k == "treevalue":
            a, b = self.bool_operand(ctx), self.bool_operand(ctx)
            e = self.linexpr(ctx, 1)
            if a and b and e:
                self.f("expression: a tree of truths used as a value")
                return "%s + (%s %s %s) <= %s" % (e, a, self.pick(["&&", "||"]), b, self.numlit(self.const(1, 8)))
        e = self.linexpr(ctx)
        if e is None:
            return None
        op = self.pick(["<=", "<=", "<=", ">=", ">=", ">=", "==", "!=", "!=", "<", ">", "<=", ">="])
        self.f("constraint: linear row %s" % op)
        rhs_c = self.pick(["lit", "lit", "param", "expr"])
        if rhs_c == "param" and ctx:
            it, (s, e_) = self.pick(sorted(ctx.items()))
            ps = [p for p in self.params if len(p["dims"]) == 1 and p["dims"][0] is s]
            if ps:
                self.f("constraint: right side an indexed parameter")
                return "%s %s %s[%s]" % (e, op, self.pick(ps)["name"], it)
        if rhs_c == "expr":
            e2 = self.linexpr(ctx, 1)
            if e2:
                self.f("constraint: variables on both sides of a row")
                return "%s %s %s + %s" % (e, op, e2, self.numlit(self.const(-2, 6)))
        rhs = {"<=": self.const(2, 14), "<": self.const(2, 14), ">=": self.const(-8, 2), ">": self.const(-8, 2)}.get(op)
        if rhs is None:
            rhs = self.const(-2, 6)
        return "%s %s %s" % (e, op, self.numlit(rhs))

    def const_row(self, ctx):
        if self.scalars and self.chance(0.6):
            n, v, _ = self.pick(self.scalars)
            op = self.pick([">=", "<=", "==", "!="])
            if self.chance(0.75):
                k = {">=": v - 1, "<=": v + 1, "==": v, "!=": v + 1}[op]
            else:
                k = {">=": v + 1, "<=": v - 1, "==": v + 1, "!=": v}[op]
            self.f("constraint: row without variables (parameters)")
            return "%s %s %d" % (n, op, k)
        ps = [p for p in self.params if len(p["dims"]) == 1]
        if ps:
            p = self.pick(ps)
            it = self.name("j")
            self.f("constraint: empty sum or data compared with data")
            return "0 + sum(%s in %s : %s != %s) 0 * %s[%s] >= %s" % (
                it, self.set_ref(p["dims"][0]), it, it, p["name"], it, self.pick(["0", "-1", "1"]))
        return None

    def indirect_row(self, ctx):
        # x[p[i]] with p mapping a range into the index set of x
        cands = [v for v in self.vars if len(v["dims"]) == 1 and v["dims"][0]["int"] and v["dims"][0]["elems"]]
        if not cands:
            return None
        v = self.pick(cands)
        s = v["dims"][0]
        n = self.name("p")
        idx = [1, 2]
        vals = [self.pick(s["elems"]) for _ in idx]
        self.decls.append("int %s[1..2] = ...;" % n)
        self.dat.append("%s = [%s];" % (n, ", ".join(str(x) for x in vals)))
        it = self.name("j")
        self.refuse("index: indirect x[p[i]]", mark="%s[%s[%s]]" % (v["name"], n, it))
        return "sum(%s in 1..2) %s[%s[%s]] %s %s" % (it, v["name"], n, it, self.pick(["<=", ">="]), self.numlit(self.const(0, 6)))

    def wrap(self, stmt_fn):
        """One statement, at top level or inside a forall over a set, with labels now and then."""
        label = ""
        if self.chance(0.25):
            label = self.name("ct") + ": "
            self.f("constraint: label")
        if self.sets and self.chance(0.5):
            s = self.pick(self.sets)
            it = self.name("i")
            ctx = {it: (s, None)}
            elems = s["elems"]
            if not elems:
                body = stmt_fn({})
                if body is None:
                    return
                self.f("constraint: forall over an empty set")
                self.cons.append("forall(%s in %s) %s%s;" % (it, self.set_ref(s), label, body))
                return
            filt = ""
            if s["int"] and self.chance(0.3):
                filt = " : %s %s %d" % (it, self.pick(["!=", ">=", "<="]), self.pick(elems))
                self.f("constraint: forall with a filter")
            if s["tuple"] is None and not s["int"] and self.chance(0.3):
                filt = " : %s != %s" % (it, lit(self.pick(elems)))
                self.f("constraint: forall with a filter on texts")
            # one body text per set element must read the same: build it with the iterator symbolic
            body = self.sym_stmt(stmt_fn, ctx)
            if body is None:
                return
            self.f("constraint: forall")
            if label and self.chance(0.5):
                self.f("constraint: label on the forall (ct: forall ...)")
                self.cons.append("%sforall(%s in %s%s) %s;" % (label, it, self.set_ref(s), filt, body))
            else:
                if label:
                    self.f("constraint: label inside a forall")
                self.cons.append("forall(%s in %s%s) %s%s;" % (it, self.set_ref(s), filt, label, body))
            return
        body = stmt_fn({})
        if body:
            self.cons.append(label + body + ";")

    def sym_stmt(self, stmt_fn, ctx):
        # the element bound to the iterator only steers choices; pick one representative
        (it, (s, _)), = ctx.items()
        ctx = {it: (s, self.pick(s["elems"]))}
        return stmt_fn(ctx)

    # ---------------------------------------------------------------- bad data (must be refused)
    BAD_KINDS = ["missing", "long", "repeat", "outside", "overparam", "extra_row", "wholearray", "shortrows",
                 "tupleextra", "missing", "flatint", "repeat", "range", "boolean", "companion", "overflow"]

    def bad_data(self):
        """One fault of the data (or of the model against its data), each kind in turn; the model
        is owed the refusal of that datum, at its line."""
        k = self.BAD_KINDS[(self.seed // 20) % len(self.BAD_KINDS)]
        t = self.var_term({}) or self.var_term({}, need_bounded=False)
        if t is None:
            v = self.new_var(vtype="float+", dims=[])
            t = (v["name"],)
        if k == "wholearray":
            cands = [v for v in self.vars if v["dims"]]
            if cands:
                n = cands[0]["name"]
                stmt = "(%s >= 1) == (%s <= 2);" % (n, n)
                self.refuse("bad data: a whole variable array used as a number", mark=stmt, name=n)
                self.cons.append(stmt)
                return
            k = "missing"
        if k in ("shortrows", "tupleextra"):
            n = self.name("w")
            tt = self.tuple_type()
            # Each field holds a value of its type: the set itself is sound, only the array's data are not.
            def member(k, x):
                return lit((k,) + tuple(str(x) if ft == "string" else x for _, ft in tt["fields"][1:]))
            self.decls.append("{%s} %sS = {%s, %s};" % (tt["name"], n, member("a", 1), member("b", 2)))
            if k == "shortrows":
                self.decls.append("float %s[%sS][1..3] = ...;" % (n, n))
                line = "%s = [[1, 2], [3, 4]];" % n
                self.dat.append(line)
                self.refuse("bad data: 2-D data over a tuple set with rows too short", dmark=line, name=n)
                self.cons.append("%s >= sum(q in %sS) %s[q][1];" % (t[0], n, n))
            else:
                decl = "float %s[%sS] = [10, 20, 30];" % (n, n)
                self.decls.append(decl)
                self.refuse("bad data: inline data over a tuple set with a value too many", mark=decl, name=n)
                self.cons.append("%s >= sum(q in %sS) %s[q];" % (t[0], n, n))
            return
        if k == "range":
            n = self.name("R")
            self.decls.append("range %s = ...;" % n)
            line = "%s = %s;" % (n, self.pick(['"a"', "[1, 2]", "{1, 2}", "2.5"]))
            self.dat.append(line)
            self.refuse("bad data: a range given no range", dmark=line, name=n)
            self.cons.append("forall(q in %s) %s >= 0;" % (n, t[0]))
            return
        if k == "boolean":
            n = self.name("bb")
            bad = self.pick(['"no"', "3", "0.5", "-1"])
            if self.chance(0.5):
                self.decls.append("boolean %s = ...;" % n)
                line = "%s = %s;" % (n, bad)
                self.cons.append("%s >= %s * 2;" % (t[0], n))
            else:
                self.decls.append("boolean %s[1..2] = ...;" % n)
                line = "%s = [1, %s];" % (n, bad)
                self.cons.append("%s >= sum(q in 1..2) %s[q];" % (t[0], n))
            self.dat.append(line)
            self.refuse("bad data: a boolean given no truth value", dmark=line, name=n)
            return
        if k == "companion":
            # a map companion for an array written in the model replaces it whole, or is refused
            n = self.name("m")
            self.decls.append("float %s[1..3] = [5, 6, 7];" % n)
            line = "%s__map = #[1: 1, 3: 2]#;" % n
            self.dat.append(line)
            self.refuse("bad data: a map companion short of an array written in the model", dmark=line, name=n)
            self.cons.append("%s >= sum(q in 1..3) %s[q];" % (t[0], n))
            return
        if k == "overflow":
            n = self.name("m")
            self.decls.append("float %s[1..2] = ...;" % n)
            self.dat.append("%s = [1e200, 1];" % n)
            stmt = "%s[1] * %s[1] * %s <= 4;" % (n, n, t[0]) if self.chance(0.5) else \
                "%s <= sum(q in 1..2) %s[q] * %s[q];" % (t[0], n, n)
            self.refuse("bad data: a product of data past the largest real", mark=stmt, name=n)
            self.cons.append(stmt)
            return
        if k == "missing":
            n = self.name("m")
            self.decls.append("float %s[1..2] = ...;" % n)
            self.dat.append("%s = [1, 2];" % n)
            form = self.pick(["product", "coefficient", "negated"])
            if form == "product":
                stmt = "%s >= 2 * %s[3];" % (t[0], n)
                what = "inside a product"
            elif form == "coefficient":
                stmt = "%s[3] * %s <= 4;" % (n, t[0])
                what = "a coefficient"
            else:
                stmt = "-(sum(q in 1..3) %s[q] * %s) <= 4;" % (n, t[0])
                what = "in a negated sum"
            self.refuse("bad data: a datum read and missing (%s)" % what, mark=stmt, name=n)
            self.cons.append(stmt)
        elif k == "flatint":
            # keys and values in turn, the keys whole numbers: a list of 2n values for n places
            n = self.name("c")
            self.decls.append("range %sR = 1..2;" % n)
            self.decls.append("float %s[%sR] = ...;" % (n, n))
            line = "%s = [1, 5, 2, 7];" % n
            self.dat.append(line)
            self.refuse("bad data: a flat key/value list with integer keys", dmark=line, name=n)
            self.cons.append("%s >= %s[1] + %s[2];" % (t[0], n, n))
        elif k == "long":
            n = self.name("m")
            self.decls.append("float %s[1..2] = ...;" % n)
            line = "%s = [1, 2, 3];" % n
            self.dat.append(line)
            self.refuse("bad data: a list longer than its range", dmark=line, name=n)
            self.cons.append("%s >= %s[1];" % (t[0], n))
        elif k == "repeat":
            n = self.name("S")
            self.decls.append("{string} %s = ...;" % n)
            line = '%s = {"a", "b", "a"};' % n
            self.dat.append(line)
            self.refuse("bad data: a set repeating an element", dmark=line, name=n)
            self.cons.append("forall(q in %s) %s >= 0;" % (n, t[0]))
        elif k == "outside":
            cands = [v for v in self.vars if len(v["dims"]) == 1 and v["dims"][0]["int"]]
            if (self.seed // 20 // len(self.BAD_KINDS)) % 2 == 0 or not cands:
                n = self.name("xj")
                self.decls.append('{string} %sA = {"a", "a_b"};' % n)
                self.decls.append('{string} %sB = {"b_c", "c_d"};' % n)
                self.decls.append("dvar float+ %s[%sA][%sB];" % (n, n, n))
                stmt = '%s["a_b"]["c"] <= 1;' % n
                self.refuse("bad data: an index outside its set that joined texts would hit", mark=stmt, name=n)
                self.cons.append(stmt)
                self.cons.append('%s["a"]["b_c"] >= 2;' % n)
            else:
                v = self.pick(cands)
                stmt = "%s[%d] >= 0;" % (v["name"], 99)
                self.refuse("bad data: an index outside its range", mark=stmt, name=v["name"])
                self.cons.append(stmt)
        elif k == "overparam":
            ps = [p for p in self.params if len(p["dims"]) == 1]
            p = self.pick(ps) if ps else self.new_param([self.pick(self.sets)])
            stmt = "forall(q in %s) %s >= q;" % (p["name"], t[0])
            self.refuse("bad data: forall over a parameter array", mark=stmt, name=p["name"])
            self.cons.append(stmt)
        else:
            n = self.name("m")
            decl = "int %s[1..2][1..2] = [[1, 2], [3, 4], [5, 6]];" % n
            self.decls.append(decl)
            self.refuse("bad data: inline 2-D data with an extra row", mark=decl, name=n)
            self.cons.append("%s >= %s[1][1];" % (t[0], n))

    # ---------------------------------------------------------------- refused forms
    REFUSED = ["untyped set", "agg", "sqrt data", "sqrt var", "minl", "maxl", "objective cmp", "indirect",
               "imp neq antecedent", "imp neq consequent", "imp switch neq", "imp eq consequent", "int+ sum cmp"]

    def refused_form(self):
        """One form that a back end refuses (or both), each in turn."""
        k = self.REFUSED[(self.seed // 20) % len(self.REFUSED)]
        t = self.var_term({}, need_bounded=True)
        if t is None:
            v = self.new_var(vtype="int+", dims=[])
            t = self.var_term({}, need_bounded=True)
        if k == "untyped set":
            s = self.new_set(kind="untyped_inline")
            if s["elems"]:
                self.cons.append("forall(q in %s) %s >= %s;" % (s["name"], t[0], self.numlit(t[2] or 0)))
        elif k in ("agg", "sqrt data"):
            if k == "agg" and not [p for p in self.params if len(p["dims"]) == 1 and p["values"]]:
                self.new_param([self.pick([s for s in self.sets if s["elems"]] or [self.new_set(need_int=True)])])
            c, _ = self.coef({}, force="agg" if k == "agg" else "sqrt")
            self.cons.append("%s * %s <= %s;" % (c, t[0], self.numlit(self.const(4, 12))))
        elif k == "sqrt var":
            stmt = "sqrt(%s) <= 2;" % t[0]
            self.refuse("nonlinear: sqrt of a decision variable", mark=stmt)
            self.cons.append(stmt)
        elif k in ("minl", "maxl"):
            a, b = t[0], (self.var_term({}, need_bounded=True) or t)[0]
            stmt = "%s(%s, %s) %s %s;" % (k, a, b, self.pick(["<=", ">="]), self.numlit(self.const(0, 5)))
            self.refuse("expression: %s of decision variables" % k, mark=stmt)
            self.cons.append(stmt)
        elif k == "objective cmp":
            self.obj_cmp = True
        elif k == "indirect":
            st = self.indirect_row({})
            if st is None:
                s = self.new_set(need_int=True)
                while not s["elems"]:
                    s = self.new_set(need_int=True)
                self.new_var(vtype="float+", dims=[s])
                st = self.indirect_row({})
            self.cons.append(st + ";")
        else:
            b = self.var_term({}, need_bounded=True, need_bool=True)
            if b is None:
                self.new_var(vtype="boolean", dims=[])
                b = self.var_term({}, need_bounded=True, need_bool=True)
            k2 = self.numlit(self.r.randint(int(t[2] or 0), int(t[3] if t[3] is not None else 3)))
            if k == "imp neq antecedent":
                stmt = "(%s != %s) => (%s == 1);" % (t[0], k2, b[0])
                form = "constraint: implication with != in the antecedent"
            elif k == "imp neq consequent":
                c = self.comparison({}, ops=("<=", ">=", "<", ">")) or "(%s >= 1)" % t[0]
                stmt = "%s => (%s != %s);" % (c, t[0], k2)
                form = "constraint: implication with a comparison antecedent and a != consequent"
            elif k == "imp switch neq":
                stmt = "(%s == 1) => (%s != %s);" % (b[0], t[0], k2)
                form = "constraint: implication with a switch antecedent and a != consequent"
            elif k == "imp eq consequent":
                stmt = "(%s == 1) => (%s == %s);" % (b[0], t[0], k2)
                form = "constraint: implication with an == consequent"
            else:
                ip = [v for v in self.vars if v["type"] == "int+" and not v["dims"]]
                y = ip[0]["name"] if ip else self.new_var(vtype="int+", dims=[])["name"]
                if not ip:
                    self.cons.append("%s <= 3;" % y)
                sm = self.sum_expr({}, need_bounded=True) or t[0]
                stmt = "%s == (%s <= %s);" % (y, sm, k2)
                form = "constraint: an int+ variable == (a comparison of a sum)"
            self.refuse(form, mark=stmt)
            self.cons.append(stmt)

    # ---------------------------------------------------------------- whole model
    def model(self):
        r = self.r
        for _ in range(self.pick([1, 1, 2, 2, 3])):
            self.new_set()
        if self.chance(0.5):
            self.new_scalar_int(r.randint(0, 4))
        if self.chance(0.3):
            self.new_scalar_float()
        for _ in range(self.pick([0, 1, 1, 2, 3])):
            s = self.pick(self.sets)
            dims = [s]
            if self.chance(0.25):
                dims.append(self.pick(self.sets))
                if self.chance(0.2):
                    dims.append(self.pick(self.sets))
            if len(dims) > 1 and any(len(d["elems"]) > 3 for d in dims):
                dims = dims[:1]
            self.new_param(dims)
        if self.chance(0.15):
            self.tuple_array()
        if self.chance(0.15):
            self.arcs()
        for _ in range(self.pick([1, 2, 2, 3])):
            self.new_var(bounded=not self.chance(0.08))
        if not any(v["bounded"] for v in self.vars):
            self.new_var(vtype="boolean", dims=[])
        if not any(v["type"] == "boolean" for v in self.vars) and self.chance(0.7):
            self.new_var(vtype="boolean", dims=[self.pick(self.sets)] if self.chance(0.5) else [])
        if self.chance(0.35):
            self.dexpr()
        if self.chance(0.15):
            self.column_key_param()
        for _ in range(self.pick([1, 2, 2, 3, 3, 4])):
            self.wrap(self.row)
        if self.family == "bad data":
            self.bad_data()
        elif self.family == "refused form":
            self.refused_form()
        if self.family == "normal":
            self.numerics_shape()
        self.objective()
        if self.chance(0.05):
            t = self.var_term({})
            if t:
                self.f("model: forced infeasible")
                self.cons.append("%s >= 1;" % t[0])
                self.cons.append("%s <= 0;" % t[0])
        return self.text()

    def column_key_param(self):
        """A whole parameter whose name spells a column key of a variable (x3_1 beside x3 over 1..2):
        the name is what its declaration makes it, never the column."""
        import re
        for v in self.vars:
            if not v["dims"] or any(d["tuple"] for d in v["dims"]):
                continue
            keys = self.keys(v["dims"])
            if not keys:
                continue
            key = self.pick(keys)
            n = v["name"] + "".join("_%s" % k for k in key)
            if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", n) or any(s[0] == n for s in self.scalars):
                continue
            value = self.r.randint(0, 4)
            self.f("names: a parameter named like a column key")
            if self.chance(0.5):
                self.decls.append("int %s = %d;" % (n, value))
            else:
                self.decls.append("int %s = ...;" % n)
                self.dat.append("%s = %d;" % (n, value))
            self.scalars.append((n, value, False))
            return

    def arcs(self):
        """A set of arcs (tuples with a cost and a capacity field), a flow over it, the fields as
        coefficients, bounds and filters, and a dexpr over the arcs."""
        t = self.name("Arc")
        self.f("declaration: tuple type")
        self.decls.append("tuple %s { string o; string d; float cost; int cap; }" % t)
        nodes = ["a", "b", "c", "d"]
        arcs = []
        for o in nodes:
            for d in nodes:
                if o != d and self.chance(0.3):
                    arcs.append((o, d, self.pick([0.5, 1, 1.5, 2, 3.25]), self.r.randint(0, 5)))
        if not arcs:
            arcs = [("a", "b", 1.5, 2)]
        n = self.name("A")
        body = "{" + ", ".join(lit(a) for a in arcs) + "}"
        if self.chance(0.5):
            self.decls.append("{%s} %s = %s;" % (t, n, body))
        else:
            self.decls.append("{%s} %s = ...;" % (t, n))
            self.dat.append("%s = %s;" % (n, body))
        s = {"name": n, "kind": "tuple_inline", "tuple": {"name": t, "fields": [("o", "string"), ("d", "string"), ("cost", "float"), ("cap", "int")]},
             "range": None, "elems": arcs, "int": False}
        self.sets.append(s)
        self.f("arcs: a set of arcs with fields")
        fl = self.name("f")
        self.decls.append("dvar float+ %s[%s];" % (fl, n))
        v = {"name": fl, "type": "float+", "dims": [s], "whole": False, "bounds": {(a,): (0, a[3]) for a in arcs}, "bounded": True}
        self.vars.append(v)
        it = self.name("a")
        self.cons.append("forall(%s in %s) %s[%s] <= %s.cap;" % (it, n, fl, it, it))
        self.f("arcs: a field as a bound")
        node = self.pick(nodes)
        it2 = self.name("a")
        side = self.pick(["o", "d"])
        op = self.pick([">=", "<=", "<=", "=="])
        self.cons.append("sum(%s in %s : %s.%s == %s) %s[%s] %s %s;" % (it2, n, it2, side, lit(node), fl, it2, op,
                                                                     self.numlit(self.const(0, 2 if op == "==" else 4))))
        self.f("arcs: a filter on a field")
        if self.chance(0.5):
            it3 = self.name("a")
            self.cons.append("sum(%s in %s : %s.cost >= %s) %s.cost * %s[%s] <= %s;" % (
                it3, n, it3, self.numlit(self.pick([1, 1.5, 2])), it3, fl, it3, self.numlit(self.const(2, 9))))
            self.f("arcs: a field as a coefficient")
        if self.chance(0.5):
            e = self.name("e")
            it4 = self.name("a")
            self.decls.append("dexpr float %s[%s in %s] = %s.cost * %s[%s];" % (e, it4, n, it4, fl, it4))
            self.f("dexpr: over a set of arcs")
            it5 = self.name("a")
            self.cons.append("forall(%s in %s : %s.o != %s) %s[%s] <= %s;" % (it5, n, it5, lit(node), e, it5,
                                                                              self.numlit(self.const(1, 6))))
        it6 = self.name("a")
        self.arc_cost = "sum(%s in %s) %s.cost * %s[%s]" % (it6, n, it6, fl, it6)

    def tuple_array(self):
        s = self.pick(self.sets)
        t = self.tuple_type()
        n = self.name("rt")
        recs = {e: tuple(self.field_value(ft) for _, ft in t["fields"]) for e in s["elems"]}
        self.f("parameter: tuple array")
        body = "[" + ", ".join(lit(recs[e]) for e in s["elems"]) + "]"
        if self.chance(0.5):
            self.f("parameter: tuple array inline")
            self.decls.append("%s %s[%s] = %s;" % (t["name"], n, self.set_ref(s), body))
        else:
            self.f("parameter: tuple array from data")
            self.decls.append("%s %s[%s] = ...;" % (t["name"], n, self.set_ref(s)))
            self.dat.append("%s = %s;" % (n, body))
        # use a numeric field in a constraint
        fs = [(i, fn) for i, (fn, ft) in enumerate(t["fields"]) if ft != "string"]
        cands = [v for v in self.vars if v["dims"] and v["dims"][0] is s]
        if fs and s["elems"]:
            i, fn = self.pick(fs)
            self.pending_field = (n, s, fn)
            self.f("expression: field of a tuple array element route[i].f")
            it = self.name("i")
            tv = self.new_var(dims=[s])
            self.cons.append("forall(%s in %s) %s[%s] >= %s[%s].%s - 10;" % (it, self.set_ref(s), tv["name"], it, n, it, fn))

    def dexpr(self):
        cands = [v for v in self.vars if v["dims"]]
        if cands and self.chance(0.6):
            v = self.pick(cands)
            s = v["dims"][0]
            it = self.name("u")
            rest = ""
            if len(v["dims"]) > 1:
                rest = "".join("[%s]" % lit(d["elems"][0]) for d in v["dims"][1:]) if all(d["elems"] for d in v["dims"][1:]) else None
                if rest is None:
                    return
            n = self.name("e")
            c, _ = self.coef({it: (s, s["elems"][0] if s["elems"] else None)}) if s["elems"] else ("2", 2)
            self.decls.append("dexpr float %s[%s in %s] = %s * %s[%s]%s;" % (n, it, self.set_ref(s), c, v["name"], it, rest))
            self.f("dexpr: indexed")
            self.dexprs.append((n, s))
            if s["elems"]:
                e = self.pick(s["elems"])
                if s["tuple"]:
                    self.f("dexpr: used with a tuple literal")
                self.cons.append("%s[%s] %s %s;" % (n, lit(e), self.pick(["<=", ">="]), self.numlit(self.const(-1, 8))))
                it2 = self.name("i")
                if self.chance(0.5):
                    self.cons.append("forall(%s in %s) %s[%s] <= %s;" % (it2, self.set_ref(s), n, it2, self.numlit(self.const(2, 12))))
                    self.f("dexpr: used in a forall")
        else:
            e = self.linexpr({})
            if e:
                n = self.name("t")
                self.decls.append("dexpr float %s = %s;" % (n, e))
                self.f("dexpr: scalar")
                self.cons.append("%s %s %s;" % (n, self.pick(["<=", ">="]), self.numlit(self.const(-2, 10))))

    def objective(self):
        k = self.pick(["lin", "lin", "lin", "lin", "none", "const", "dexpr"])
        if self.obj_extra:
            k = "lin"
        if self.obj_cmp:
            k = "count"
        sense = self.pick(["minimize", "maximize"])
        if k == "none":
            self.f("objective: none (feasibility)")
            return
        if k == "const":
            self.f("objective: a constant only")
            self.obj = "%s %s;" % (sense, self.numlit(self.const(-3, 5)))
            return
        if k == "dexpr" and self.dexprs:
            n, s = self.pick(self.dexprs)
            if s["elems"]:
                self.f("objective: an indexed dexpr")
                self.obj = "%s %s[%s];" % (sense, n, lit(self.pick(s["elems"])))
                return
        e = self.linexpr({}, self.pick([1, 2, 3, 4])) or "0"
        sums = [self.sum_expr({}) for _ in range(self.pick([0, 0, 1, 2]))]
        sums = [x for x in sums if x]
        if self.arc_cost:
            sums.append(self.arc_cost)
        if sums:
            self.f("objective: sums over their own index sets")
            e = " + ".join([e] + sums)
        if k == "count":
            c = self.comparison({}, ops=("<=", ">=", "<", ">"), nosum=True)
            if c is None:
                c = "(%s >= 1)" % self.var_term({}, need_bounded=True)[0]
            e = "%s + %s * %s" % (e, self.numlit(self.const(1, 4)), c)
            self.refuse("objective: with a comparison (count)", mark=e)
        if self.obj_extra:
            flip = 1 if sense == "maximize" else -1
            e = " + ".join([e] + ["%d * %s" % (flip * c, n) for c, n in self.obj_extra])
        if self.chance(0.4):
            self.f("objective: constant term")
            e = "%s + %s" % (e, self.numlit(self.const(-5, 5)))
        self.f("objective: %s" % sense)
        self.obj = "%s %s;" % (sense, e)

    def text(self):
        lines = ["// seed %d" % self.seed] if self.chance(0.3) else []
        if lines:
            self.f("lexical: line comment")
        lines += self.decls
        if self.obj:
            lines.append(self.obj)
        if self.chance(0.2):
            self.f("lexical: constraints keyword")
            lines.append("constraints {")
        elif self.chance(0.1):
            self.f("lexical: subject to across a line break")
            lines.append("subject\nto {")
        else:
            lines.append("subject to {")
        if self.chance(0.1):
            self.f("lexical: block comment")
            lines.append("  /* the rows */")
        lines += ["  " + c for c in self.cons]
        lines.append("}")
        return "\n".join(lines) + "\n", "\n".join(self.dat) + ("\n" if self.dat else "")


def generate(seed):
    """(model text, data text, Counter of forms, the refusals owed: a list of dicts with the form,
    a text of its model line or of its data line, and the name the message gives)"""
    g = Gen(seed)
    mod, dat = g.model()
    return mod, dat, g.forms, g.expect


if __name__ == "__main__":
    seed = int(sys.argv[1])
    mod, dat, forms, expect = generate(seed)
    if len(sys.argv) > 2:
        import os
        os.makedirs(sys.argv[2], exist_ok=True)
        open(os.path.join(sys.argv[2], "m.mod"), "w").write(mod)
        open(os.path.join(sys.argv[2], "m.dat"), "w").write(dat)
    else:
        print(mod)
        print("---- data")
        print(dat)
        print("---- forms:", ", ".join(sorted(forms)))
        if expect:
            print("---- refusals owed:", expect)
