"""The generator's decision variables, their bounds, coefficients, terms and sums (a mixin of generate.Gen)."""
from gen_text import lit, numtext


class TermForms:
    # ---------------------------------------------------------------- variables
    def new_var(self, dims=None, vtype=None, bounded=True):
        vtype = vtype or self.pick(["float", "float+", "int", "int+", "boolean"])
        self.f("variable: %s" % vtype)
        n = self.name(self.pick(["x", "y", "z", "b"]))
        if dims is None:
            nd = self.pick([0, 1, 1, 1, 2])
            dims = []
            for _ in range(nd):
                if self.chance(0.2):
                    dims.append(self.literal_range())
                else:
                    dims.append(self.pick(self.sets) if self.sets else self.new_set())
        self.f("variable: %d-D" % len(dims))
        for s in dims:
            self.f("variable: indexed over %s" % self.set_kind(s))
        decl = "dvar %s %s%s;" % (vtype, n, self.dim_text(dims))
        self.decls.append(decl)
        v = {"name": n, "type": vtype, "dims": dims, "whole": vtype in ("int", "int+", "boolean"),
             "bounds": {}, "bounded": vtype == "boolean"}
        self.vars.append(v)
        if len(dims) >= 2:
            # The SciPy back end names a column by its index values joined by "_": "a_b", "c" and
            # "a", "b_c" give the same name, which it refuses.
            joined = ["_".join(str(e) for e in (k if isinstance(k, tuple) else (k,))) for k in self.keys(dims)]
            if len(set(joined)) < len(joined):
                self.refuse("text: index values whose joined names collide", mark=decl, name=n)
        if vtype == "boolean":
            for k in self.keys(dims):
                v["bounds"][k] = (0, 1)
        elif bounded:
            self.bound_var(v)
        else:
            self.f("variable: without bounds")
        return v

    def keys(self, dims):
        keys = [()]
        for s in dims:
            keys = [k + (e,) for k in keys for e in s["elems"]]
        return keys

    def ref(self, v, key):
        if not key:
            return v["name"]
        if len(key) > 1 and self.chance(0.3):
            return "%s[%s]" % (v["name"], ", ".join(lit(k) for k in key))
        return v["name"] + "".join("[%s]" % lit(k) for k in key)

    def bound_var(self, v):
        lo_needed = v["type"] in ("float", "int")
        big = self.chance(0.06)
        # whole columns get fractional bounds too (the back ends round them inward)
        whole = (v["whole"] and self.chance(0.8)) or self.chance(0.5)
        if big:
            self.f("bound: large, from data (big-M sizes)")
        if not whole:
            self.f("bound: fractional" + (" on a whole column" if v["whole"] else ""))
        ub = {k: (self.pick([100000, 250000.5, 1000000, 2000000, 3000000, 10000000]) if big else self.const(1, 6, whole))
              for k in self.keys(v["dims"])}
        lb = {k: (self.const(-4, 0, whole) if lo_needed else 0) for k in ub}
        its = ["i%d" % (self.n + j) for j in range(len(v["dims"]))]
        self.n += len(v["dims"])
        head = ""
        if v["dims"]:
            head = "forall(%s) " % ", ".join("%s in %s" % (i, self.set_ref(s)) for i, s in zip(its, v["dims"]))
        idx = v["name"] + "".join("[%s]" % i for i in its)
        form = self.pick(["literal", "param", "param", "scalar"]) if v["dims"] else self.pick(["literal", "scalar"])
        if big:
            form = "param" if v["dims"] else "scalar"
        if form == "literal" and not big:
            u = max(ub.values()) if ub else 1
            l = min(lb.values()) if lb else 0
            ub = {k: u for k in ub}
            lb = {k: l for k in lb}
            self.f("bound: literal")
            up = "%s <= %s" % (idx, self.numlit(u))
            low = "%s >= %s" % (idx, self.numlit(l))
        elif form == "scalar":
            u = max(ub.values()) if ub else 1
            ub = {k: u for k in ub}
            nm = self.name("cap")
            if isinstance(u, int):
                self.decls.append("int %s = ...;" % nm)
            else:
                self.decls.append("float %s = ...;" % nm)
            self.dat.append("%s = %s;" % (nm, numtext(u)))
            self.f("bound: scalar parameter")
            up = "%s <= %s" % (idx, nm)
            l = min(lb.values()) if lb else 0
            lb = {k: l for k in lb}
            low = "%s >= %s" % (idx, self.numlit(l))
        else:
            p = self.new_param(v["dims"], whole=whole, name=self.name("ub"), values=ub)
            self.f("bound: indexed parameter in a forall")
            up = "%s <= %s" % (idx, p["name"] + "".join("[%s]" % i for i in its))
            l = min(lb.values()) if lb else 0
            lb = {k: l for k in lb}
            low = "%s >= %s" % (idx, self.numlit(l))
        if lo_needed:
            if v["dims"] and self.chance(0.5):
                self.f("constraint: forall with a block { c1; c2; }")
                self.cons.append("%s{ %s; %s; }" % (head, up, low))
            else:
                self.cons.append(head + up + ";")
                self.cons.append(head + low + ";")
        else:
            self.cons.append(head + up + ";")
        for k in ub:
            v["bounds"][k] = (lb[k], ub[k])
        v["bounded"] = True

    def rewrite_param_values(self, p):
        """Regenerates the declaration and data of p after its values were changed."""
        # drop its lines and write them again with the same form: simplest is a data list
        n = p["name"]
        self.decls = [d for d in self.decls if not self.declares(d, n)]
        self.dat = [d for d in self.dat if not (d.startswith(n + " ") or d.startswith(n + "__map ") or d.startswith("param " + n + " "))]
        ptype = "int" if all(isinstance(x, int) for x in p["values"].values()) else "float"
        if self.chance(0.5):
            self.decls.append("%s %s%s = ...;" % (ptype, n, self.dim_text(p["dims"])))
            if self.chance(0.5):
                self.dat.append("%s = %s;" % (n, self.nested_list(p["dims"], p["values"], ())))
            else:
                self.dat.append("%s = %s;" % (n, self.nested_map(p["dims"], p["values"], ())))
        else:
            self.decls.append("%s %s%s = %s;" % (ptype, n, self.dim_text(p["dims"]),
                                                 self.nested_list(p["dims"], p["values"], ())))

    @staticmethod
    def declares(line, n):
        import re
        return re.search(r"\b%s\b\s*(\[|=|;)" % re.escape(n), line) is not None and not line.startswith(("range", "{", "set", "tuple", "dvar", "dexpr"))

    def set_ref(self, s):
        if s["kind"] == "literal":
            return "%d..%s" % (s["range"][0], s["end_text"])
        return s["name"]

    # ---------------------------------------------------------------- terms
    def coef(self, ctx, force=None):
        """Text and value of a ground coefficient in the loop context ctx (dict var -> (set, value));
        `force` names a refused form (agg, sqrt) that only the family of refused forms draws."""
        choices = ["lit", "lit", "lit", "param", "cond", "minl", "field", "scalar", "rare"]
        c = force or self.pick(choices)
        if c == "rare":
            c = self.pick(["flag", "big", "small", "lit", "lit"])
        if c in ("big", "small"):
            v = self.pick([1000, 25000, 500000, 1000000] if c == "big" else [0.000001, 0.0000025, 0.0001, 0.002])
            self.f("constant: coefficient of 1e3 to 1e6" if c == "big" else "constant: coefficient of 1e-6 to 1e-3")
            return self.numlit(v), v
        if c == "agg":
            ps = [p for p in self.params if len(p["dims"]) == 1 and p["values"]]
            if ps:
                p = self.pick(ps)
                it = self.name("h")
                kind = self.pick(["min", "max"])
                self.refuse("expression: min/max aggregate over data")
                vals = list(p["values"].values())
                return "(%s(%s in %s) %s[%s])" % (kind, it, self.set_ref(p["dims"][0]), p["name"], it), (min(vals) if kind == "min" else max(vals))
        if c == "sqrt":
            v = self.pick([4, 9, 2.25, 0.25])
            self.refuse("expression: sqrt of data")
            return "sqrt(%s)" % numtext(v), v ** 0.5
        if c == "flag":
            n = self.name("s")
            if self.chance(0.5):
                val = self.pick(["a", "b"])
                self.decls.append('string %s = "%s";' % (n, val) if self.chance(0.5) else "string %s = ...;" % n)
                if self.decls[-1].endswith("...;"):
                    self.dat.append('%s = "%s";' % (n, val))
                self.f("parameter: string")
                self.f("expression: c ? a : b over a string parameter")
                return '(%s == "a" ? 2 : 3)' % n, 2 if val == "a" else 3
            val = self.chance(0.5)
            self.decls.append("boolean %s = %s;" % (n, "true" if val else "false") if self.chance(0.5) else "boolean %s = ...;" % n)
            if self.decls[-1].endswith("...;"):
                self.dat.append("%s = %s;" % (n, "true" if val else "false"))
            self.f("parameter: boolean")
            return "(%s ? 1.5 : -1)" % n, 1.5 if val else -1
        if c == "param" and ctx:
            it, (s, e) = self.pick(sorted(ctx.items()))
            ps = [p for p in self.params if len(p["dims"]) == 1 and p["dims"][0] is s]
            if ps:
                p = self.pick(ps)
                self.f("expression: indexed parameter as a coefficient")
                return "%s[%s]" % (p["name"], it), p["values"][(e,)]
        if c == "cond" and ctx:
            it, (s, e) = self.pick(sorted(ctx.items()))
            if s["int"]:
                t = self.pick(s["elems"])
                a, b = self.const(1, 4), self.const(-2, 3)
                self.f("expression: c ? a : b")
                return "(%s >= %d ? %s : %s)" % (it, t, self.numlit(a), self.numlit(b)), (a if e >= t else b)
            if s["tuple"] is None:
                t = self.pick(s["elems"])
                a, b = self.const(1, 4), self.const(-2, 3)
                self.f("expression: c ? a : b over texts")
                return "(%s == %s ? %s : %s)" % (it, lit(t), self.numlit(a), self.numlit(b)), (a if e == t else b)
        if c == "minl":
            a, b = self.const(-2, 5), self.const(-2, 5)
            if self.chance(0.5):
                self.f("expression: minl(a, b)")
                return "minl(%s, %s)" % (self.numlit(a), self.numlit(b)), min(a, b)
            self.f("expression: maxl(a, b, c)")
            cc = self.const(-2, 5)
            return "maxl(%s, %s, %s)" % (self.numlit(a), self.numlit(b), self.numlit(cc)), max(a, b, cc)
        if c == "field" and ctx:
            for it, (s, e) in sorted(ctx.items()):
                if s["tuple"]:
                    fs = [(i, fn) for i, (fn, ft) in enumerate(s["tuple"]["fields"]) if ft != "string"]
                    if fs:
                        i, fn = self.pick(fs)
                        self.f("expression: tuple field a.f")
                        return "%s.%s" % (it, fn), e[i]
        if c == "scalar" and self.scalars:
            n, v, _ = self.pick(self.scalars)
            self.f("expression: scalar parameter")
            return n, v
        if c == "lit" and ctx and self.chance(0.2):
            for it, (s, e) in sorted(ctx.items()):
                if s["int"]:
                    self.f("expression: a loop variable as a coefficient")
                    return it, e
        v = self.const(-3, 5)
        if v == 0:
            v = 1
        return self.numlit(v), v

    def var_term(self, ctx, need_bounded=False, need_bool=False):
        """A reference to one variable (text, whole, lo, hi) in the loop context."""
        cands = [v for v in self.vars if (v["bounded"] or not need_bounded)
                 and (v["type"] == "boolean" or not need_bool) and self.keys(v["dims"])]
        if not cands:
            return None
        v = self.pick(cands)
        key = []
        text_idx = []
        for d, s in enumerate(v["dims"]):
            loops = [it for it, (ss, e) in sorted(ctx.items()) if ss is s]
            if loops and self.chance(0.8):
                it = self.pick(loops)
                key.append(ctx[it][1])
                text_idx.append(it)
                continue
            e = self.pick(s["elems"])
            key.append(e)
            if s["tuple"] and self.chance(0.5):
                self.f("index: tuple literal <...>")
            text_idx.append(lit(e))
            if s["int"] and self.chance(0.15):
                ps = [p for p in self.params if not p["dims"]]
        key = tuple(key)
        lo, hi = v["bounds"].get(key, (None, None))
        if len(text_idx) > 1 and self.chance(0.3):
            txt = "%s[%s]" % (v["name"], ", ".join(text_idx))
        else:
            txt = v["name"] + "".join("[%s]" % t for t in text_idx)
        return txt, v["whole"], lo, hi, v["type"] == "boolean"

    def linexpr(self, ctx, nterms=None, need_bounded=False):
        nterms = nterms or self.pick([1, 2, 2, 3])
        parts = []
        for _ in range(nterms):
            t = self.var_term(ctx, need_bounded)
            if t is None:
                break
            form = self.pick(["mul", "mul", "mul", "plain", "div", "neg"])
            c = self.coef(ctx)[0] if form == "mul" else None
            if form == "plain":
                parts.append(t[0])
            elif form == "div":
                self.f("expression: a / b")
                parts.append("%s / %s" % (t[0], self.pick(["2", "4", "0.5"])))
            elif form == "neg":
                self.f("expression: -e")
                parts.append("-%s" % t[0])
            else:
                parts.append("%s * %s" % (c, t[0]))
        if self.chance(0.35):
            s = self.sum_expr(ctx, need_bounded)
            if s:
                parts.append(s)
        if not parts:
            return None
        return " + ".join(parts)

    def sum_expr(self, ctx, need_bounded=False):
        cands = [v for v in self.vars if v["dims"] and (v["bounded"] or not need_bounded)]
        if not cands:
            return None
        v = self.pick(cands)
        its = []
        idx = []
        ctx2 = dict(ctx)
        for d, s in enumerate(v["dims"]):
            if d > 0 and s["elems"] and self.chance(0.3):
                idx.append(lit(self.pick(s["elems"])))
                self.f("sum: over one dimension of a 2-D variable, the other fixed")
                continue
            it = self.name("j")
            its.append("%s in %s" % (it, self.set_ref(s)))
            idx.append(it)
            ctx2[it] = (s, None)
        filt = ""
        if self.chance(0.3) and v["dims"][0]["int"]:
            t = self.pick(v["dims"][0]["elems"]) if v["dims"][0]["elems"] else 0
            filt = " : %s %s %d" % (idx[0], self.pick(["!=", ">=", "<="]), t)
            self.f("sum: with a filter")
        coef = ""
        if self.chance(0.4):
            ps = [p for p in self.params if p["dims"] and p["dims"][0] is v["dims"][0] and len(p["dims"]) == 1]
            if ps:
                coef = "%s[%s] * " % (self.pick(ps)["name"], idx[0])
                self.f("sum: data coefficient c[i] * x[i]")
        shift = ""
        if len(v["dims"]) == 1 and v["dims"][0]["int"] and v["dims"][0]["kind"] != "literal" and v["dims"][0]["kind"].startswith("range") and self.chance(0.25) and len(v["dims"][0]["elems"]) > 1:
            end = v["dims"][0]["range"][1]
            self.f("sum: shifted index x[i+1]")
            return "sum(%s : %s + 1 <= %d) %s%s[%s + 1]" % (its[0], idx[0], end, coef, v["name"], idx[0])
        self.f("sum: over %d iterator(s)" % len(its))
        return "sum(%s%s) %s%s%s" % (", ".join(its), filt, coef, v["name"], "".join("[%s]" % i for i in idx)
                                     if not (len(idx) > 1 and self.chance(0.3)) else "[%s]" % ", ".join(idx))
