"""The generator's logic: atoms, comparisons, trees of truths and logical statements (a mixin of generate.Gen)."""
import math

from gen_text import lit


class LogicForms:
    # ---------------------------------------------------------------- logic
    def atom(self, ctx):
        t = self.var_term(ctx, need_bounded=True, need_bool=True)
        if t is None:
            return None
        v = self.pick([0, 1])
        self.f("logic: atom b == 0/1")
        if self.chance(0.15):
            self.f("logic: atom with the literal on the left (0 == b)")
            return "%d == %s" % (v, t[0])
        return "%s == %d" % (t[0], v)

    def comparison(self, ctx, paren=True, ops=("<=", ">=", "==", "!=", "<", ">"), nosum=False):
        """A comparison of bounded terms, as used inside logic (`ops`: the operators to draw;
        `nosum`: no sum for the left side)."""
        t = self.var_term(ctx, need_bounded=not self.chance(0.15))
        if t is None:
            return None
        if t[2] is None and t[3] is None and not t[4]:
            self.f("logic: a column without bounds inside logic")
        op = self.pick(list(ops))
        self.f("logic: comparison %s inside logic" % op)
        rhs, _ = self.cmp_rhs(ctx, t)
        lhs = t[0]
        if self.chance(0.3):
            t2 = self.var_term(ctx, need_bounded=True)
            if t2:
                lhs = "%s + %s" % (lhs, t2[0])
                self.f("logic: comparison of a sum of terms")
        if not nosum and self.chance(0.2):
            sm = self.sum_expr(ctx, need_bounded=True)
            if sm:
                lhs = sm
                self.f("logic: comparison of a sum")
        if self.chance(0.15):
            t3 = self.var_term(ctx, need_bounded=True)
            if t3:
                rhs = t3[0]
                self.f("logic: comparison of two variables (x != y)")
        s = "%s %s %s" % (lhs, op, rhs)
        return "(%s)" % s if paren else s

    def imp_antecedent(self, ctx):
        return self.comparison(ctx, ops=("<=", ">=", "==", "<", ">"))

    def data_cmp(self, ctx, neq=True):
        """A comparison of data only (a loop variable or a parameter), inside logic (neq: != may
        be drawn; as an antecedent of => it is refused, even between data)."""
        for it, (s, e) in sorted(ctx.items()):
            if s["int"] and s["elems"] and self.chance(0.6):
                self.f("logic: comparison of a loop variable inside logic")
                return "(%s %s %d)" % (it, self.pick([">=", "==", "<=", "!=" if neq else ">"]), self.pick(s["elems"]))
            ps = [p for p in self.params if len(p["dims"]) == 1 and p["dims"][0] is s]
            if ps:
                p = self.pick(ps)
                self.f("logic: comparison of an indexed parameter inside logic (c[i] == 1)")
                return "(%s[%s] %s %s)" % (p["name"], it, self.pick([">=", "==", "<="]), self.numlit(self.r.randint(-1, 3)))
        ps = [p for p in self.params if len(p["dims"]) == 1 and p["dims"][0]["elems"]]
        if ps:
            p = self.pick(ps)
            self.f("logic: comparison of a parameter with a literal index inside logic (c[2] >= 2)")
            return "(%s[%s] >= %s)" % (p["name"], lit(self.pick(p["dims"][0]["elems"])), self.numlit(self.r.randint(-1, 3)))
        return None

    def cmp_rhs(self, ctx, t):
        c = self.pick(["lit", "lit", "param", "scalar", "loopvar"])
        if c == "loopvar":
            for it, (s, e) in sorted(ctx.items()):
                if s["int"]:
                    self.f("expression: a loop variable as a number (x[i] > i)")
                    return it, None
        if c == "param" and ctx:
            for it, (s, e) in sorted(ctx.items()):
                ps = [p for p in self.params if len(p["dims"]) == 1 and p["dims"][0] is s]
                if ps:
                    self.f("logic: comparison against an indexed parameter (x >= c[i])")
                    p = self.pick(ps)
                    return "%s[%s]" % (p["name"], it), None
        if c == "scalar" and self.scalars:
            self.f("logic: comparison against a scalar parameter")
            return self.pick(self.scalars)[0], None
        lo, hi = t[2], t[3]
        if lo is None:
            lo, hi = 0, 3
        v = self.r.randint(int(lo) - 1, int(hi) + 1) if self.chance(0.7) else self.const(int(lo), int(hi) + 1, False)
        return self.numlit(v), v

    def bool_operand(self, ctx, depth=0):
        k = self.pick(["atom", "atom", "cmp", "cmp", "bare", "not", "and", "or", "lit", "imp", "data"] if depth < 2 else ["atom", "cmp", "data"])
        if k == "bare":
            t = self.var_term(ctx, need_bounded=True, need_bool=True)
            if t:
                self.f("logic: bare boolean variable")
                if self.chance(0.3):
                    self.f("logic: boolean variable in parentheses (b)")
                    return "(%s)" % t[0]
                return t[0]
            k = "cmp"
        if k == "data":
            d = self.data_cmp(ctx)
            if d:
                return d
            k = "atom"
        if k == "lit":
            self.f("logic: true/false literal inside logic")
            return self.pick(["true", "false"])
        if k == "not":
            a = self.bool_operand(ctx, depth + 1)
            if a:
                self.f("logic: !e")
                return "!(%s)" % a
            return None
        if k in ("and", "or", "imp"):
            a, b = self.bool_operand(ctx, depth + 1), self.bool_operand(ctx, depth + 1)
            if a and b:
                op = {"and": "&&", "or": "||", "imp": "=>"}[k]
                self.f("logic: %s" % op + (" nested" if depth else ""))
                return "(%s %s %s)" % (a, op, b)
            return None
        if k == "atom":
            a = self.atom(ctx)
            if a:
                return "(%s)" % a if self.chance(0.6) else a
        return self.comparison(ctx)

    def logic_stmt(self, ctx):
        k = self.pick(["imp", "imp", "or", "and", "not", "bare", "count", "count", "wcount", "reif", "reif",
                       "thresh", "xor", "treeeq", "falseeq", "reifpar", "ladder", "ladder", "ladder"])
        if k == "ladder" and not ctx:
            t = self.var_term(ctx, need_bounded=True)
            if t and not t[4]:
                b1 = (self.new_var(vtype="boolean", dims=[])["name"],)
                b2 = (self.new_var(vtype="boolean", dims=[])["name"],)
                lo, hi = (t[2], t[3]) if t[2] is not None else (0, 3)
                # b1 == (t >= k1) can hold while b2 == (t >= k1 + 1) does not: the objective
                # rewards exactly that, so one column for both comparisons loses the reward
                k1 = int(math.floor(hi))
                k2 = k1 + 1
                op = ">="
                self.f("logic: two comparisons of one term with different constants")
                self.cons.append("%s == (%s %s %d);" % (b2[0], t[0], op, k2))
                self.obj_extra += [(3, b1[0]), (-2, b2[0])]
                return "%s == (%s %s %d)" % (b1[0], t[0], op, k1)
        if k == "imp":
            # != on either side and == as the consequent are refused: the family of refused forms
            # draws them
            a = self.pick([self.atom, self.imp_antecedent, self.imp_antecedent, lambda c: self.data_cmp(c, neq=False)])(ctx)
            b = self.comparison(ctx, paren=self.chance(0.5), ops=("<=", ">=", "<", ">"))
            if a and b:
                self.f("constraint: implication a => b")
                return "%s => %s" % (a if self.chance(0.5) or a.startswith("(") else "(%s)" % a, b)
        if k in ("or", "and"):
            a, b = self.bool_operand(ctx), self.bool_operand(ctx)
            if a and b:
                self.f("constraint: %s of truths" % ("||" if k == "or" else "&&"))
                return "%s %s %s" % (a, "||" if k == "or" else "&&", b)
        if k == "not":
            a = self.bool_operand(ctx)
            if a:
                self.f("constraint: !e")
                return "!(%s)" % a
        if k == "bare":
            t = self.var_term(ctx, need_bounded=True, need_bool=True)
            if t:
                self.f("constraint: a boolean variable alone (b;)")
                return t[0]
        if k in ("count", "wcount"):
            cands = [v for v in self.vars if v["dims"] and v["bounded"] and len(v["dims"]) == 1]
            if cands:
                v = self.pick(cands)
                s = v["dims"][0]
                it = self.name("j")
                ctx2 = dict(ctx)
                ctx2[it] = (s, None)
                op = self.pick(["<=", ">=", "==", "!=", "<", ">"])
                lo_hi = [b for b in v["bounds"].values()]
                lo = min((b[0] for b in lo_hi), default=0)
                hi = max((b[1] for b in lo_hi), default=1)
                ps = [p for p in self.params if len(p["dims"]) == 1 and p["dims"][0] is s]
                if ps and self.chance(0.5):
                    rhs = "%s[%s]" % (self.pick(ps)["name"], it)
                    self.f("count: comparison against an indexed parameter")
                elif ctx and self.chance(0.3):
                    rhs = self.cmp_rhs(ctx, (None, None, 0, 3))[0]
                    self.f("count: comparison against data of the enclosing forall")
                else:
                    rhs = self.numlit(self.r.randint(int(lo), int(hi)) if self.chance(0.7) else self.const(int(lo), int(hi), False))
                filt = ""
                if s["int"] and self.chance(0.3) and s["elems"]:
                    filt = " : %s != %d" % (it, self.pick(s["elems"]))
                    self.f("count: with a filter")
                w = ""
                if k == "wcount":
                    w = "%s * " % self.numlit(self.const(1, 3))
                    self.f("count: weighted")
                cop = self.pick(["<=", ">=", "==", "!=", "<", ">"])
                if cop == "!=":
                    self.f("count: != as the outer comparison")
                kk = self.r.randint(0, max(1, len(s["elems"])))
                if self.scalars and self.chance(0.2):
                    kt = self.pick(self.scalars)[0]
                    self.f("count: compared with a parameter")
                else:
                    kt = self.numlit(kk if self.chance(0.7) else kk + 0.5)
                if op == "!=":
                    self.f("count: of != comparisons")
                self.f("constraint: count sum(i) (cmp) op k")
                body = "%s[%s]" % (v["name"], it)
                sc = [x for x in self.vars if not x["dims"] and x["bounded"]]
                if sc and self.chance(0.25) and ps:
                    body = sc[0]["name"]
                    rhs = "%s[%s]" % (self.pick(ps)["name"], it)
                    self.f("count: a scalar variable against an indexed parameter (x >= c[i])")
                elif sc and s["int"] and self.chance(0.25):
                    body = self.pick(sc)["name"]
                    rhs = it
                    self.f("count: a scalar variable against the loop variable (x >= i)")
                return "sum(%s in %s%s) %s(%s %s %s) %s %s" % (it, self.set_ref(s), filt, w, body, op, rhs, cop, kt)
        if k in ("reif", "reifpar", "thresh"):
            b = self.var_term(ctx, need_bounded=True, need_bool=True)
            ip = [v for v in self.vars if v["type"] == "int+" and not v["dims"]]
            if k == "reif" and ip and self.chance(0.6):
                inner = self.comparison(ctx, nosum=True)   # with a sum: refused (SciPy)
                if inner:
                    self.f("constraint: an int+ variable == (truth)")
                    return "%s == %s" % (ip[0]["name"], inner)
            if b and k == "thresh":
                bs = [self.var_term(ctx, need_bounded=True, need_bool=True) for _ in range(self.pick([2, 3]))]
                self.f("constraint: threshold form b == (sum of booleans >= k)")
                inner = "%s %s %d" % (" + ".join(x[0] for x in bs), self.pick([">=", "<=", "=="]), self.r.randint(0, len(bs)))
                return "%s == (%s)" % (b[0], inner) if self.chance(0.7) else "(%s) == %s" % (inner, b[0])
            if b:
                inner = self.pick([self.comparison, self.bool_operand])(ctx)
                if self.chance(0.2):
                    x, y = self.bool_operand(ctx, 1), self.bool_operand(ctx, 1)
                    if x and y:
                        inner = "(%s || %s)" % (x, y)
                if inner:
                    self.f("constraint: reified b == (truth)")
                    if inner.startswith("(") and "||" in inner:
                        self.f("logic: reified ||")
                    if "!=" in inner:
                        self.f("logic: reified !=")
                    return "%s == %s" % (b[0], inner if inner.startswith("(") else "(%s)" % inner)
        if k == "xor":
            a, b = self.bool_operand(ctx), self.bool_operand(ctx)
            if a and b:
                self.f("constraint: (truth) != (truth)")
                return "(%s) != (%s)" % (a, b)
        if k == "treeeq":
            a, b = self.atom(ctx), self.atom(ctx)
            c = self.bool_operand(ctx)
            if a and b and c:
                self.f("constraint: tree of atoms == truth")
                return "(%s %s %s) == %s" % (a, self.pick(["||", "&&"]), b, c if c.startswith("(") else "(%s)" % c)
        if k == "falseeq":
            c = self.comparison(ctx)
            if c:
                lit_ = self.pick(["true", "false"])
                if self.chance(0.5):
                    self.f("constraint: false == (cmp) with the literal on the left")
                    return "%s == %s" % (lit_, c)
                self.f("constraint: (cmp) == false")
                return "%s == %s" % (c, lit_)
        return None
