"""The generator's sets, scalar and indexed parameters and their data text (a mixin of generate.Gen)."""
from gen_text import lit, numtext


class DataForms:
    # ---------------------------------------------------------------- sets
    def new_set(self, need_int=False, kind=None):
        kinds = ["range_lit", "range_expr", "range_ext", "int_inline", "int_ext", "int_decl",
                 "string_inline", "string_ext", "tuple_inline", "tuple_ext"] * 4 + ["untyped_ext"]
        if kind:
            kinds = [kind]
        elif need_int:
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
                # refused on both back ends: drawn only in the family of refused forms
                self.refuse("declaration: set S = {...}", mark="set %s = " % n, name=n)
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
                forms += ["companion"] + ([] if dims[0]["tuple"] or dims[0]["int"] else ["flatkv"])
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
