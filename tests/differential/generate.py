#!/usr/bin/env python3
"""Seeded generator of whole random models (.mod and .dat text) over the forms of the grammar
document. Every form a model uses is recorded by name, so a run can count how often each is drawn.
usage: generate.py SEED [OUTDIR]"""
import math
import random
import sys
from collections import Counter


def lit(v):
    """The text of a set element or index value."""
    if isinstance(v, str):
        return '"%s"' % v.replace("\\", "\\\\").replace('"', '\\"')
    if isinstance(v, tuple):
        return "<" + ", ".join(lit(x) for x in v) + ">"
    return str(v)


def numtext(x):
    if isinstance(x, int):
        return str(x)
    if x == int(x):
        return str(int(x))
    return repr(x)


class Gen:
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

    # ---------------------------------------------------------------- sets
    def new_set(self, need_int=False):
        kinds = ["range_lit", "range_expr", "range_ext", "int_inline", "int_ext", "int_decl",
                 "string_inline", "string_ext", "tuple_inline", "tuple_ext"] * 4 + ["untyped_inline", "untyped_ext"]
        if need_int:
            kinds = ["range_lit", "range_expr", "range_ext", "int_inline", "int_ext"]
        k = self.pick(kinds)
        n = self.name(self.pick(["R", "S", "I", "K"]))
        size = self.pick([1, 2, 2, 3, 3, 3, 4])
        if self.chance(0.04):
            size = 0
        s = {"name": n, "kind": k, "tuple": None, "range": None}
        if k.startswith("range"):
            start = self.pick([1, 1, 1, 0, 0, -1, -2, 2])
            end = start + size - 1
            if start == 0:
                self.f("range: starts at 0")
            elif start < 0:
                self.f("range: starts below 0")
            if size == 0:
                self.f("range: empty")
            s["elems"] = list(range(start, end + 1))
            s["range"] = (start, end)
            if k == "range_lit":
                self.f("declaration: range R = a..b (literals)")
                self.decls.append("range %s = %d..%d;" % (n, start, end))
            elif k == "range_expr":
                self.f("declaration: range R = expression..expression")
                a = self.new_scalar_int(self.r.randint(0, 3))
                b = self.new_scalar_int(self.r.randint(1, 3))
                # start = a + (start - a) ; end = b * 2 + (end - 2b)
                self.decls.append("range %s = %s + %d..%s * 2 + %d;" % (n, a[0], start - a[1], b[0], end - 2 * b[1]))
                self.f("expression: arithmetic on inline parameters in a declaration")
            else:
                self.f("declaration: range R = ...; with R = a..b; in the data")
                self.decls.append("range %s = ...;" % n)
                self.dat.append("%s = %d..%d;" % (n, start, end))
            s["int"] = True
        elif k.startswith("int") or k.startswith("untyped"):
            pool = list(range(-3, 12))
            self.r.shuffle(pool)
            s["elems"] = pool[:size]
            s["int"] = True
            body = "{" + ", ".join(str(e) for e in s["elems"]) + "}"
            if k == "int_inline":
                self.f("declaration: {int} S = {...}")
                if self.chance(0.1):
                    self.f("declaration: typed set inline and in the data (data wins)")
                    other = [e + 20 for e in s["elems"]]
                    self.decls.append("{int} %s = {%s};" % (n, ", ".join(str(e) for e in other)))
                    self.dat.append(self.data_set_text(n, s["elems"]))
                else:
                    self.decls.append("{int} %s = %s;" % (n, body))
            elif k == "int_ext":
                self.f("declaration: {int} S = ...; with data")
                self.decls.append("{int} %s = ...;" % n)
                self.dat.append(self.data_set_text(n, s["elems"]))
            elif k == "int_decl":
                self.f("declaration: {int} S; with data")
                self.decls.append("{int} %s;" % n)
                self.dat.append(self.data_set_text(n, s["elems"]))
            elif k == "untyped_inline":
                self.f("declaration: set S = {...}")
                self.decls.append("set %s = %s;" % (n, body))
            else:
                if self.chance(0.5):
                    self.f("declaration: set S;")
                    self.decls.append("set %s;" % n)
                else:
                    self.f("declaration: set S = ...;")
                    self.decls.append("set %s = ...;" % n)
                self.dat.append(self.data_set_text(n, s["elems"]))
        elif k.startswith("string"):
            pool = ["a", "b", "c", "d", "e", "f", "a_b", "x1", "Rome", "b_c"]
            if self.chance(0.05):
                self.f("text: non-ASCII set element")
                pool.append("Z\u00fcrich")
            if self.chance(0.03):
                self.f("text: set element longer than 255 characters")
                pool.append("L" * 300)
            if self.chance(0.03):
                self.f("text: set element with escapes")
                pool.append('q"t\\')
            self.r.shuffle(pool)
            s["elems"] = pool[:size]
            s["int"] = False
            if k == "string_inline":
                self.f("declaration: {string} S = {...}")
                self.decls.append("{string} %s = {%s};" % (n, ", ".join(lit(e) for e in s["elems"])))
            else:
                self.f("declaration: {string} S = ...; with data")
                self.decls.append("{string} %s = ...;" % n)
                self.dat.append(self.data_set_text(n, s["elems"]))
        else:
            t = self.tuple_type()
            s["tuple"] = t
            s["int"] = False
            elems = []
            tries = 0
            while len(elems) < size and tries < 50:
                tries += 1
                e = tuple(self.field_value(ft) for _, ft in t["fields"])
                if e not in elems:
                    elems.append(e)
            s["elems"] = elems
            if size == 0:
                self.f("tuple set: empty {}")
            body = "{" + ", ".join(lit(e) for e in elems) + "}"
            if k == "tuple_inline":
                self.f("declaration: {Tuple} S = {<...>, ...}")
                self.decls.append("{%s} %s = %s;" % (t["name"], n, body))
            else:
                self.f("declaration: {Tuple} S = ...; with data")
                self.decls.append("{%s} %s = ...;" % (t["name"], n))
                self.dat.append("%s = %s;" % (n, body))
        self.sets.append(s)
        return s

    def data_set_text(self, n, elems):
        pre = ""
        if self.chance(0.2):
            pre = "set "
            self.f("data: set keyword before an assignment")
        sep = ", "
        if self.chance(0.15):
            sep = " "
            self.f("data: elements without commas")
        tail = ""
        if elems and self.chance(0.15):
            tail = ","
            self.f("data: trailing comma")
        return "%s%s = {%s%s};" % (pre, n, sep.join(lit(e) for e in elems), tail)

    def tuple_type(self):
        if self.tuples and self.chance(0.4):
            return self.pick(self.tuples)
        n = self.name("T")
        nf = self.pick([2, 2, 3])
        fields = []
        types = ["string", "int", "float"]
        for i in range(nf):
            ft = types[0] if i == 0 else self.pick(types)
            fields.append(("f%d" % i if i else "k", ft))
        key = self.chance(0.2)
        if key:
            self.f("declaration: tuple with a key field")
        self.f("declaration: tuple type")
        body = " ".join("%s%s %s;" % ("key " if key and i == 0 else "", ft, fn) for i, (fn, ft) in enumerate(fields))
        self.decls.append("tuple %s { %s }" % (n, body))
        t = {"name": n, "fields": fields}
        self.tuples.append(t)
        return t

    def field_value(self, ft):
        if ft == "string":
            return self.pick(["a", "b", "c", "e"])
        if ft == "int":
            return self.r.randint(-1, 6)
        return self.pick([0.5, 1.5, 2, 3.5, -1, 4])

    # ---------------------------------------------------------------- parameters
    def new_scalar_int(self, value):
        n = self.name("n")
        form = self.pick(["inline", "inline", "external", "param", "bare", "expr"])
        if form == "inline" or (form == "expr" and not self.scalars):
            self.f("parameter: int n = literal")
            self.decls.append("int %s = %d;" % (n, value))
        elif form == "expr":
            base = self.pick([s for s in self.scalars if s[2]])  if any(s[2] for s in self.scalars) else None
            if base is None:
                self.decls.append("int %s = %d;" % (n, value))
            else:
                self.f("parameter: int m = n * 2 + 1 (earlier inline parameters)")
                self.decls.append("int %s = %s * 2 + %d;" % (n, base[0], value - 2 * base[1]))
        elif form == "external":
            self.f("parameter: int n = ...; with data")
            self.decls.append("int %s = ...;" % n)
            self.dat.append("%s = %d;" % (n, value))
        elif form == "param":
            self.f("parameter: param int n; with data")
            self.decls.append("param int %s;" % n)
            self.dat.append("param %s = %d;" % (n, value) if self.chance(0.3) else "%s = %d;" % (n, value))
        else:
            self.f("parameter: int n; with data")
            self.decls.append("int %s;" % n)
            self.dat.append("%s = %d;" % (n, value))
        inline = form in ("inline", "expr")
        self.scalars.append((n, value, inline))
        return (n, value)

    def new_scalar_float(self):
        v = self.const(-3, 6)
        n = self.name("k")
        if self.chance(0.5):
            self.f("parameter: float f = literal")
            self.decls.append("float %s = %s;" % (n, self.numlit(v)))
        else:
            self.f("parameter: float f = ...; with data")
            self.decls.append("float %s = ...;" % n)
            self.dat.append("%s = %s;" % (n, numtext(v)))
        return (n, v)

    def new_param(self, dims, whole=None, lo=-3, hi=8, name=None, values=None):
        """An indexed numeric parameter over the sets `dims`, in one of the data forms."""
        if whole is None:
            whole = self.chance(0.6)
        n = name or self.name("c")
        keys = [()]
        for s in dims:
            keys = [k + (e,) for k in keys for e in s["elems"]]
        if values is None:
            values = {k: self.const(lo, hi, whole) for k in keys}
        ptype = "int" if all(isinstance(x, int) for x in values.values()) else "float"
        self.f("parameter: %d-D" % len(dims))
        dimtext = self.dim_text(dims)
        inline = self.chance(0.35)
        if len(dims) == 1:
            self.f("parameter: indexed over %s" % self.set_kind(dims[0]))
        if inline:
            form = self.pick(["list", "map"] if len(dims) == 1 else ["list", "list"])
            if form == "list":
                self.f("parameter: inline list / nested lists")
                val = self.nested_list(dims, values, ())
            else:
                self.f("parameter: inline mapping #[k: v]#")
                val = "#[" + ", ".join("%s: %s" % (lit(k[0]), numtext(values[k])) for k in self.shuffled(keys)) + "]#"
                if dims[0]["tuple"]:
                    self.f("parameter: inline tuple-keyed mapping")
            self.decls.append("%s %s%s = %s;" % (ptype, n, dimtext, val))
            if self.chance(0.08):
                # the data file gives the values again and wins
                self.f("parameter: inline and data both given (data wins)")
                # the declared type was fixed by the first values
                values = {k: self.const(lo, hi, whole or ptype == "int") for k in keys}
                self.dat.append("%s = %s;" % (n, self.nested_list(dims, values, ())))
        else:
            decl = self.pick(["ext", "ext", "param"])
            if decl == "ext":
                self.f("parameter: indexed = ...;")
                self.decls.append("%s %s%s = ...;" % (ptype, n, dimtext))
            else:
                self.f("parameter: param type name[...]; (external)")
                self.decls.append("param %s %s%s;" % (ptype, n, dimtext))
            forms = ["list", "map"]
            if len(dims) == 1:
                forms += ["companion"] + ([] if dims[0]["tuple"] else ["flatkv"])
            if len(dims) >= 2:
                forms += ["tuplekey"] if not any(s["tuple"] for s in dims) else []
            form = self.pick(forms)
            if form == "list":
                self.f("data: list / nested lists")
                self.dat.append("%s = %s;" % (n, self.nested_list(dims, values, ())))
            elif form == "map":
                self.f("data: mapping" + (" of mappings" if len(dims) > 1 else ""))
                self.dat.append("%s = %s;" % (n, self.nested_map(dims, values, ())))
                if dims[0]["tuple"]:
                    self.f("data: mapping keyed by tuples (tuple set)")
            elif form == "flatkv":
                self.f("data: flat key/value list")
                if dims[0]["int"]:
                    self.f("data: flat key/value list with integer keys")
                self.dat.append("%s = [%s];" % (n, ", ".join("%s, %s" % (lit(k[0]), numtext(values[k])) for k in self.shuffled(keys))))
            elif form == "companion":
                self.f("data: __map companion")
                m = "#[" + ", ".join("%s: %s" % (lit(k[0]), numtext(values[k])) for k in self.shuffled(keys)) + "]#"
                if self.chance(0.5):
                    self.f("data: array and its __map companion both given")
                    self.dat.append("%s = %s;" % (n, self.nested_list(dims, values, ())))
                self.dat.append("%s__map = %s;" % (n, m))
            else:
                self.f("data: mapping keyed by tuples of indices")
                self.dat.append("%s = #[%s]#;" % (n, ", ".join("%s: %s" % (lit(k), numtext(values[k])) for k in self.shuffled(keys))))
        p = {"name": n, "dims": dims, "values": values, "whole": whole}
        self.params.append(p)
        return p

    def shuffled(self, seq):
        seq = list(seq)
        self.r.shuffle(seq)
        return seq

    def nested_list(self, dims, values, prefix):
        if not dims:
            return numtext(values[prefix])
        return "[" + ", ".join(self.nested_list(dims[1:], values, prefix + (e,)) for e in dims[0]["elems"]) + "]"

    def nested_map(self, dims, values, prefix):
        if not dims:
            return numtext(values[prefix])
        items = [(e, self.nested_map(dims[1:], values, prefix + (e,))) for e in dims[0]["elems"]]
        self.r.shuffle(items)
        return "#[" + ", ".join("%s: %s" % (lit(e), v) for e, v in items) + "]#"

    def set_kind(self, s):
        return {"range_lit": "a range", "range_expr": "a range", "range_ext": "a range", "int_inline": "an {int} set",
                "int_ext": "an {int} set", "int_decl": "an {int} set", "string_inline": "a {string} set",
                "string_ext": "a {string} set", "untyped_inline": "a set", "untyped_ext": "a set",
                "tuple_inline": "a tuple set", "tuple_ext": "a tuple set", "literal": "a literal range"}[s["kind"]]

    def dim_text(self, dims):
        parts = []
        for s in dims:
            if s["kind"] == "literal":
                parts.append("%d..%s" % (s["range"][0], s["end_text"]))
            else:
                parts.append(s["name"])
        if len(parts) > 1 and self.chance(0.3):
            self.f("dimensions: [I, J] in one bracket")
            return "[" + ", ".join(parts) + "]"
        return "".join("[%s]" % p for p in parts)

    def literal_range(self):
        """A literal range such as 1..n for one declaration."""
        start = self.pick([1, 1, 0, -1])
        size = self.pick([1, 2, 3])
        end = start + size - 1
        if self.chance(0.5):
            sc = self.new_scalar_int(end)
            end_text = sc[0]
        else:
            end_text = str(end)
        self.f("dimension: literal range a..b")
        return {"name": None, "kind": "literal", "elems": list(range(start, end + 1)), "range": (start, end),
                "int": True, "tuple": None, "end_text": end_text}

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
        self.decls.append("dvar %s %s%s;" % (vtype, n, self.dim_text(dims)))
        v = {"name": n, "type": vtype, "dims": dims, "whole": vtype in ("int", "int+", "boolean"),
             "bounds": {}, "bounded": vtype == "boolean"}
        self.vars.append(v)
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
        whole = v["whole"] or self.chance(0.5)
        if big:
            self.f("bound: large, from data (big-M sizes)")
        ub = {k: (self.r.randint(1, 3) * 1000000 if big else self.const(1, 6, whole)) for k in self.keys(v["dims"])}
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
    def coef(self, ctx):
        """Text and value of a ground coefficient in the loop context ctx (dict var -> (set, value))."""
        choices = ["lit", "lit", "lit", "param", "cond", "minl", "field", "scalar", "rare"]
        c = self.pick(choices)
        if c == "rare":
            c = self.pick(["agg", "sqrt", "flag", "lit", "lit", "lit"])
        if c == "agg":
            ps = [p for p in self.params if len(p["dims"]) == 1 and p["values"]]
            if ps:
                p = self.pick(ps)
                it = self.name("h")
                kind = self.pick(["min", "max"])
                self.f("expression: min/max aggregate over data")
                vals = list(p["values"].values())
                return "(%s(%s in %s) %s[%s])" % (kind, it, self.set_ref(p["dims"][0]), p["name"], it), (min(vals) if kind == "min" else max(vals))
        if c == "sqrt":
            v = self.pick([4, 9, 2.25, 0.25])
            self.f("expression: sqrt of data")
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

    def comparison(self, ctx, paren=True):
        """A comparison of bounded terms, as used inside logic."""
        t = self.var_term(ctx, need_bounded=True)
        if t is None:
            return None
        op = self.pick(["<=", ">=", "==", "!=", "<", ">"])
        self.f("logic: comparison %s inside logic" % op)
        rhs, _ = self.cmp_rhs(ctx, t)
        lhs = t[0]
        if self.chance(0.3):
            t2 = self.var_term(ctx, need_bounded=True)
            if t2:
                lhs = "%s + %s" % (lhs, t2[0])
                self.f("logic: comparison of a sum of terms")
        if self.chance(0.2):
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

    def data_cmp(self, ctx):
        """A comparison of data only (a loop variable or a parameter), inside logic."""
        for it, (s, e) in sorted(ctx.items()):
            if s["int"] and s["elems"] and self.chance(0.6):
                self.f("logic: comparison of a loop variable inside logic")
                return "(%s %s %d)" % (it, self.pick([">=", "==", "<=", "!="]), self.pick(s["elems"]))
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
            a = self.pick([self.atom, self.comparison, self.comparison, self.data_cmp])(ctx)
            b = self.comparison(ctx, paren=self.chance(0.5))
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
                inner = self.comparison(ctx)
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
