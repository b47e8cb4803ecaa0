"""The generator's numeric shapes (a mixin of generate.Gen): columns bounded only through rows of
several columns with constants beyond 1e6, strict rows whose closed partner sits on their boundary
at coefficient scales from 1e-6 to 1e6, and comparisons over sums that another row pins within
1e-5 of their threshold. They draw from a stream of their own, so that the rest of a seed's model
is the one it always was."""
import random
from decimal import Decimal


def dec(x):
    """The exact decimal text of a product of decimals (1000 * 7.5, 0.000001 * 3)."""
    t = format(Decimal(str(x)).normalize(), "f")
    return t[:-2] if t.endswith(".0") else t


class NumericForms:
    def numerics_shape(self):
        rn = random.Random(self.seed * 7919 + 17)
        if rn.random() >= 0.4:
            return
        k = rn.choice(["rowcap", "rowcap", "strict", "pinned"])
        getattr(self, "_shape_" + k)(rn)

    def _decl(self, vtype, p):
        n = self.name(p)
        self.decls.append("dvar %s %s;" % (vtype, n))
        return n

    def _shape_rowcap(self, rn):
        """x >= 0 has no upper bound of its own: the row x + w (+ v) <= C bounds it, C past 1e6."""
        whole = rn.random() < 0.5
        x = self._decl("int+" if whole else "float+", "x")
        w = self._decl("float+", "x")
        C = rn.choice([1500000, 2600000, 3000000, 4000000])
        terms = "%s + %s" % (x, w)
        if rn.random() < 0.4:
            v = self._decl(rn.choice(["int+", "float+"]), "x")
            terms += rn.choice([" + %s" % v, " + 0.5 * %s" % v])
            self.f("numerics: a column bounded through a row of three columns")
        else:
            self.f("numerics: a column bounded through a row of two columns")
        self.cons.append("%s <= %d;" % (terms, C))
        K = rn.choice([C // 2, (2 * C) // 3, C - 1])
        form = rn.choice(["or", "imp", "neq", "reif", "count"])
        self.f("numerics: row-bounded column under %s" % form)
        if form == "or":
            self.cons.append("(%s <= 0) || (%s >= %d);" % (x, x, K))
            self.obj_extra.append((1, x))
        elif form == "imp":
            self.cons.append("%s >= 1;" % x)
            self.cons.append("(%s <= %d) => (%s <= 0);" % (x, K, x))
            if whole:
                self.obj_extra.append((-1, x))
        elif form == "neq":
            self.cons.append("%s != %d;" % (x, K))
            self.obj_extra.append((1, x))
        elif form == "reif":
            b = self._decl("boolean", "b")
            self.cons.append("%s == (%s >= %d);" % (b, x, K))
            self.obj_extra += [(1, x), (-1, b)]
        else:
            z = self._decl("int+", "x")
            self.cons.append("%s <= 10;" % z)
            self.cons.append("(%s >= 1) + (%s >= 1) <= 1;" % (x, z))
            self.obj_extra += [(1, x), (1, z)]

    def _shape_strict(self, rn):
        """a * x < a * K (or >) beside x <= K (or >= K) at the scales 1e-6, 1, 1e3 to 1e6."""
        a = rn.choice([0.000001, 1, 1000, 10000, 1000000])
        K = rn.choice([7, 2, -1, 3, 7.5])
        whole = rn.random() < 0.4 and K == int(K)
        x = self._decl("int" if whole else "float", "x")
        self.f("numerics: strict row at scale %s" % dec(a))
        coef = "" if a == 1 else dec(a) + " * "
        rhs = dec(Decimal(str(a)) * Decimal(str(K)))
        below = rn.random() < 0.5
        if rn.random() < 0.15:
            # the partner closes the strict row's side: nothing is left
            self.f("numerics: strict row whose closed partner leaves nothing")
            self.cons.append("%s %s %s;" % (x, ">=" if below else "<=", dec(K)))
        else:
            self.f("numerics: strict row whose closed partner sits on its boundary")
            self.cons.append("%s %s %s;" % (x, "<=" if below else ">=", dec(K)))
            if whole:
                self.obj_extra.append((1 if below else -1, x))
        self.cons.append("%s%s %s %s;" % (coef, x, "<" if below else ">", rhs))

    def _shape_pinned(self, rn):
        """x + y == T + d with |d| < 1e-5, and a comparison of x + y with T inside logic."""
        x = self._decl("int+", "x")
        y = self._decl("float+", "x")
        w = self._decl("int+", "x")
        self.cons += ["%s <= 3;" % x, "%s <= 10;" % y, "%s <= 5;" % w]
        T = rn.choice([1, 2, 5])
        d = rn.choice(["-0.000003", "0.000003", "0.000001", "-0.000004", "0.000009", "-0.000009"])
        scale = rn.choice([1, 1, 1000])
        pin = dec(Decimal(str(T)) + Decimal(d))
        if scale == 1:
            s, t, p = "%s + %s" % (x, y), str(T), pin
        else:
            s, t, p = "%d * %s + %d * %s" % (scale, x, scale, y), str(T * scale), dec(Decimal(pin) * scale)
        self.cons.append("%s == %s;" % (s, p))
        form = rn.choice(["reif", "imp", "or", "count", "strict"])
        self.f("numerics: a sum pinned within 1e-5 of its threshold, under %s" % form)
        if form == "reif":
            b = self._decl("boolean", "b")
            self.cons.append("%s == (%s >= %s);" % (b, s, t))
            self.obj_extra.append((1, b))
        elif form == "imp":
            self.cons.append("(%s >= %s) => (%s <= 1);" % (s, t, w))
            self.obj_extra.append((1, w))
        elif form == "or":
            self.cons.append("(%s > %s) || (%s >= 2);" % (s, t, w))
            self.obj_extra.append((-1, w))
        elif form == "count":
            self.cons.append("(%s >= %s) + (%s >= 1) >= 1;" % (s, t, w))
            self.obj_extra.append((-1, w))
        else:
            self.cons.append("%s %s %s;" % (s, ">" if d[0] != "-" else "<", t))
