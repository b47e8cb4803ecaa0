#!/usr/bin/env python3
"""Seeded generator of whole random models (.mod and .dat text) over the forms of the grammar
document. Every form a model uses is recorded by name, so a run can count how often each is drawn.
usage: generate.py SEED [OUTDIR]"""
import random
import sys
from collections import Counter

from gen_data import DataForms
from gen_logic import LogicForms
from gen_terms import TermForms
from gen_text import lit, numtext  # noqa: F401


class Gen(DataForms, TermForms, LogicForms):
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
        self.expect_refusal = False
        self.obj_extra = []

    # ---------------------------------------------------------------- helpers
    def f(self, form):
        self.forms[form] += 1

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
        if isinstance(x, float) and self.chance(0.1):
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
        k = self.pick(["lin", "lin", "lin", "lin", "logic", "logic", "logic", "const", "indirect", "minmax", "treevalue"])
        if k == "minmax" and self.chance(0.3):
            s = self.minmax_vars(ctx)
            if s:
                return s
        if k == "const":
            return self.const_row(ctx)
        if k == "logic":
            s = self.logic_stmt(ctx)
            if s:
                return s
        if k == "indirect":
            s = self.indirect_row(ctx)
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

    def minmax_vars(self, ctx):
        a, b = self.var_term(ctx, need_bounded=True), self.var_term(ctx, need_bounded=True)
        if a and b:
            k = self.pick(["minl", "maxl"])
            self.f("expression: %s of decision variables" % k)
            return "%s(%s, %s) %s %s" % (k, a[0], b[0], self.pick(["<=", ">="]), self.numlit(self.const(0, 5)))
        return None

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
        self.f("index: indirect x[p[i]]")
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
    def bad_data(self):
        kinds = ["missing", "missing", "long", "repeat", "outside", "overparam", "extra_row", "sqrtvar",
                 "wholearray", "shortrows", "tupleextra", "missing"]
        k = kinds[(self.seed // 8) % len(kinds)]
        if k == "wholearray":
            cands = [v for v in self.vars if v["dims"]]
            if cands:
                self.f("bad data: a whole variable array used as a number")
                self.cons.append("(%s >= 1) == (%s <= 2);" % (cands[0]["name"], cands[0]["name"]))
                return
            k = "missing"
        if k == "shortrows":
            n = self.name("w")
            tt = self.tuple_type()
            self.decls.append("{%s} %s = {%s, %s};" % (tt["name"], n + "S", lit(tuple(self.field_value(ft) for _, ft in tt["fields"])) if False else
                              lit(("a",) + tuple(1 for _ in tt["fields"][1:])), lit(("b",) + tuple(2 for _ in tt["fields"][1:]))))
            self.decls.append("float %s[%sS][1..3] = ...;" % (n, n))
            self.dat.append("%s = [[1, 2], [3, 4]];" % n)
            self.f("bad data: 2-D data over a tuple set with rows too short")
            t = self.var_term({})
            if t:
                self.cons.append("%s >= sum(q in %sS) %s[q][1];" % (t[0], n, n))
            return
        if k == "tupleextra":
            n = self.name("w")
            tt = self.tuple_type()
            self.decls.append("{%s} %s = {%s, %s};" % (tt["name"], n + "S", lit(("a",) + tuple(1 for _ in tt["fields"][1:])),
                              lit(("b",) + tuple(2 for _ in tt["fields"][1:]))))
            self.decls.append("float %s[%sS] = [10, 20, 30];" % (n, n))
            self.f("bad data: inline data over a tuple set with a value too many")
            t = self.var_term({})
            if t:
                self.cons.append("%s >= sum(q in %sS) %s[q];" % (t[0], n, n))
            return
        if k == "sqrtvar":
            t = self.var_term({})
            if t:
                self.f("nonlinear: sqrt of a decision variable")
                self.cons.append("sqrt(%s) <= 2;" % t[0])
                return
        self.expect_refusal = True
        if k == "missing" and self.vars:
            v = self.pick([v for v in self.vars])
            p = self.new_scalar_int(1)
            n = self.name("m")
            self.decls.append("float %s[1..2] = ...;" % n)
            self.dat.append("%s = [1, 2];" % n)
            t = self.var_term({}) or (v["name"], 0, 0, 0, 0)
            form = self.pick(["product", "coefficient", "negated"])
            if form == "product":
                self.f("bad data: a datum read and missing (inside a product)")
                self.cons.append("%s >= 2 * %s[3];" % (t[0], n))
            elif form == "coefficient":
                self.f("bad data: a datum read and missing (a coefficient)")
                self.cons.append("%s * %s <= 4;" % (n + "[3]", t[0]))
            else:
                self.f("bad data: a datum read and missing (in a negated sum)")
                self.cons.append("-(sum(q in 1..3) %s[q] * %s) <= 4;" % (n, t[0]))
        elif k == "long":
            n = self.name("m")
            self.decls.append("float %s[1..2] = ...;" % n)
            self.dat.append("%s = [1, 2, 3];" % n)
            self.f("bad data: a list longer than its range")
            t = self.var_term({})
            if t:
                self.cons.append("%s >= %s[1];" % (t[0], n))
        elif k == "repeat":
            n = self.name("S")
            self.decls.append("{string} %s = ...;" % n)
            self.dat.append('%s = {"a", "b", "a"};' % n)
            self.f("bad data: a set repeating an element")
            t = self.var_term({})
            if t:
                self.cons.append("forall(q in %s) %s >= 0;" % (n, t[0]))
        elif k == "outside":
            cands = [v for v in self.vars if len(v["dims"]) == 1 and v["dims"][0]["int"]]
            strs = [v for v in self.vars if len(v["dims"]) == 2 and all(d["tuple"] is None and not d["int"] and d["elems"] for d in v["dims"])]
            if (self.seed // 8 // len(kinds)) % 2 == 0:
                n = self.name("xj")
                self.decls.append('{string} %sA = {"a", "a_b"};' % n)
                self.decls.append('{string} %sB = {"b_c", "c_d"};' % n)
                self.decls.append("dvar float+ %s[%sA][%sB];" % (n, n, n))
                self.f("bad data: an index outside its set that joined texts would hit")
                self.cons.append('%s["a_b"]["c"] <= 1;' % n)
                self.cons.append('%s["a"]["b_c"] >= 2;' % n)
            elif cands:
                v = self.pick(cands)
                self.f("bad data: an index outside its range")
                self.cons.append("%s[%d] >= 0;" % (v["name"], 99))
            else:
                self.expect_refusal = False
        elif k == "overparam":
            ps = [p for p in self.params if len(p["dims"]) == 1]
            t = self.var_term({})
            if ps and t:
                self.f("bad data: forall over a parameter array")
                self.cons.append("forall(q in %s) %s >= q;" % (self.pick(ps)["name"], t[0]))
            else:
                self.expect_refusal = False
        else:
            n = self.name("m")
            self.decls.append("int %s[1..2][1..2] = [[1, 2], [3, 4], [5, 6]];" % n)
            self.f("bad data: inline 2-D data with an extra row")
            t = self.var_term({})
            if t:
                self.cons.append("%s >= %s[1][1];" % (t[0], n))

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
        for _ in range(self.pick([1, 2, 2, 3])):
            self.new_var(bounded=not self.chance(0.08))
        if not any(v["bounded"] for v in self.vars):
            self.new_var(vtype="boolean", dims=[])
        if not any(v["type"] == "boolean" for v in self.vars) and self.chance(0.7):
            self.new_var(vtype="boolean", dims=[self.pick(self.sets)] if self.chance(0.5) else [])
        if self.chance(0.35):
            self.dexpr()
        for _ in range(self.pick([1, 2, 2, 3, 3, 4])):
            self.wrap(self.row)
        if self.seed % 8 == 0:
            # every eighth seed carries one fault of the data or of a form, each kind in turn
            self.bad_data()
        self.objective()
        if self.chance(0.05):
            t = self.var_term({})
            if t:
                self.f("model: forced infeasible")
                self.cons.append("%s >= 1;" % t[0])
                self.cons.append("%s <= 0;" % t[0])
        return self.text()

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
        k = self.pick(["lin", "lin", "lin", "count", "none", "const", "dexpr"])
        if self.obj_extra:
            k = "lin"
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
        if k == "count":
            c = self.comparison({})
            if c:
                self.f("objective: with a comparison (count)")
                e = "%s + %s * %s" % (e, self.numlit(self.const(1, 4)), c)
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
    """(model text, data text, Counter of forms)"""
    g = Gen(seed)
    mod, dat = g.model()
    return mod, dat, g.forms


if __name__ == "__main__":
    seed = int(sys.argv[1])
    mod, dat, forms = generate(seed)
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
