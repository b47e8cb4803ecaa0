"""Reads model and data text into plain Python trees for the oracle, written from the grammar
document alone. Nodes are tuples whose first item names the form."""
import math
import re
from fractions import Fraction


class NumberRange(Exception):
    """A number literal outside its type: the model must be refused."""


class TextError(Exception):
    pass


_TOKEN = re.compile(r"""
 (?P<ws>\s+|//[^\n]*|/\*.*?\*/)
|(?P<num>\d+\.(?!\.)\d*(?:[eE][+-]?\d+)?|\.\d+(?:[eE][+-]?\d+)?|\d+(?:[eE][+-]?\d+)?)
|(?P<str>"(?:[^"\\\n]|\\.)*")
|(?P<name>[A-Za-z_][A-Za-z0-9_]*\+?)
|(?P<op>\#\[|\]\#|\.\.\.|\.\.|==|!=|<=|>=|&&|\|\||=>|[-+*/<>!?:.=()\[\]{},;])
""", re.S | re.X)

KEYWORDS = {"dvar", "dexpr", "int", "int+", "float", "float+", "boolean", "string", "range", "param",
            "set", "tuple", "minimize", "maximize", "subject", "constraints", "sum", "forall", "in",
            "minl", "maxl", "true", "false"}
_ESC = {'"': '"', "\\": "\\", "n": "\n", "t": "\t", "r": "\r", "'": "'"}


def tokens(text):
    out, pos = [], 0
    while pos < len(text):
        m = _TOKEN.match(text, pos)
        if not m:
            raise TextError("illegal character %r" % text[pos])
        pos = m.end()
        kind = m.lastgroup
        val = m.group()
        if kind == "ws":
            continue
        if kind == "name" and val.endswith("+") and val not in ("int+", "float+"):
            out.append(("name", val[:-1]))
            out.append(("op", "+"))
            continue
        if kind == "num":
            if re.fullmatch(r"\d+", val):
                out.append(("num", Fraction(int(val))))
            else:
                if math.isinf(float(val)):
                    raise NumberRange("%s: a float that no double holds" % val)
                out.append(("num", Fraction(val) if "e" not in val.lower() else Fraction(float(val)).limit_denominator(10**12)))
            continue
        if kind == "str":
            out.append(("str", re.sub(r"\\(.)", lambda g: _ESC.get(g.group(1), g.group(1)), val[1:-1])))
            continue
        out.append((kind, val))
    out.append(("eof", None))
    # "subject to" is one keyword
    merged = []
    for t in out:
        if t == ("name", "to") and merged and merged[-1] == ("name", "subject"):
            merged[-1] = ("name", "subject to")
            continue
        merged.append(t)
    return merged


class Parser:
    def __init__(self, text):
        self.t = tokens(text)
        self.i = 0

    def peek(self, k=0):
        return self.t[self.i + k]

    def next(self):
        tok = self.t[self.i]
        self.i += 1
        return tok

    def at(self, val, k=0):
        tok = self.t[self.i + k]
        return tok[1] == val and tok[0] in ("op", "name")

    def eat(self, val):
        if self.at(val):
            self.i += 1
            return True
        return False

    def want(self, val):
        if not self.eat(val):
            raise TextError("expected %r near %r" % (val, self.peek()[1]))

    def name(self):
        tok = self.next()
        if tok[0] != "name" or tok[1] in KEYWORDS:
            raise TextError("expected a name near %r" % (tok[1],))
        return tok[1]


# ---------------------------------------------------------------- model
TYPES = {"int", "int+", "float", "float+", "boolean", "string"}


class ModelParser(Parser):
    def __init__(self, text):
        super().__init__(text)
        self.tuples = set()

    def model(self):
        items = []
        while self.peek()[0] != "eof":
            items.append(self.item())
        return items

    def item(self):
        if self.eat("tuple"):
            n = self.name()
            self.want("{")
            fields = []
            while not self.eat("}"):
                key = self.eat("key")
                ft = self.next()[1]
                fields.append((self.name(), ft, key))
                self.want(";")
            self.eat(";")
            self.tuples.add(n)
            return ("tuple", n, fields)
        if self.eat("dvar"):
            vt = self.next()[1]
            n = self.name()
            dims = self.dims()
            self.want(";")
            return ("dvar", vt, n, dims)
        if self.eat("dexpr"):
            vt = self.next()[1]
            n = self.name()
            its = []
            while self.eat("["):
                while True:
                    v = self.name()
                    self.want("in")
                    its.append((v, self.set_expr(), None))
                    if not self.eat(","):
                        break
                self.want("]")
            self.want("=")
            e = self.expr()
            self.want(";")
            return ("dexpr", vt, n, its, e)
        if self.eat("range"):
            n = self.name()
            self.want("=")
            if self.eat("..."):
                self.want(";")
                return ("range", n, None)
            a = self.additive()
            self.want("..")
            b = self.additive()
            self.want(";")
            return ("range", n, (a, b))
        if self.eat("set"):
            n = self.name()
            return self.set_rest(None, n)
        if self.at("{"):
            self.next()
            et = self.next()[1]
            self.want("}")
            n = self.name()
            return self.set_rest(et, n)
        if self.at("minimize") or self.at("maximize"):
            sense = self.next()[1]
            e = self.expr()
            self.want(";")
            return ("objective", sense, e)
        if self.at("subject to") or self.at("constraints"):
            self.next()
            self.want("{")
            cs = []
            while not self.eat("}"):
                cs.append(self.statement())
            self.eat(";")
            return ("constraints", cs)
        external = self.eat("param")
        tok = self.next()
        if tok[1] not in TYPES and tok[1] not in self.tuples:
            raise TextError("unknown declaration near %r" % (tok[1],))
        n = self.name()
        dims = self.dims()
        value = None
        if self.eat("="):
            value = "..." if self.eat("...") else self.expr()
        self.want(";")
        return ("param", tok[1], n, dims, value, external)

    def set_rest(self, et, n):
        value = None
        if self.eat("="):
            value = "..." if self.eat("...") else self.primary()
        self.want(";")
        return ("set", et, n, value)

    def dims(self):
        ds = []
        while self.eat("["):
            while True:
                ds.append(self.set_expr())
                if not self.eat(","):
                    break
            self.want("]")
        return ds

    def set_expr(self):
        a = self.additive()
        if self.eat(".."):
            return ("rangeexpr", a, self.additive())
        return a

    def statement(self):
        label = None
        if self.peek()[0] == "name" and self.peek()[1] not in KEYWORDS and self.at(":", 1):
            label = self.name()
            self.want(":")
        if self.eat("forall"):
            its = self.iterators()
            if self.eat("{"):
                body = []
                while not self.eat("}"):
                    body.append(self.statement())
                self.eat(";")
            else:
                body = [self.statement()]
            return ("forall", its, body, label)
        e = self.expr()
        self.want(";")
        return ("stmt", e, label)

    def iterators(self):
        self.want("(")
        its = []
        while True:
            v = self.name()
            self.want("in")
            s = self.set_expr()
            f = self.expr() if self.eat(":") else None
            its.append((v, s, f))
            if not self.eat(","):
                break
        self.want(")")
        return its

    # expressions, loosest first
    def expr(self):
        c = self.implies()
        if self.eat("?"):
            a = self.expr()
            self.want(":")
            b = self.expr()
            return ("cond", c, a, b)
        return c

    def implies(self):
        a = self.orx()
        if self.eat("=>"):
            return ("imp", a, self.implies())
        return a

    def orx(self):
        a = self.andx()
        while self.eat("||"):
            a = ("or", a, self.andx())
        return a

    def andx(self):
        a = self.cmp()
        while self.eat("&&"):
            a = ("and", a, self.cmp())
        return a

    def cmp(self):
        a = self.additive()
        for op in ("==", "!=", "<=", ">=", "<", ">"):
            if self.at(op):
                self.next()
                b = self.additive()
                for op2 in ("==", "!=", "<=", ">=", "<", ">"):
                    if self.at(op2):
                        raise TextError("chained comparison")
                return ("cmp", op, a, b)
        return a

    def additive(self):
        a = self.mul()
        while self.at("+") or self.at("-"):
            op = self.next()[1]
            a = ("bin", op, a, self.mul())
        return a

    def mul(self):
        a = self.unary()
        while self.at("*") or self.at("/"):
            op = self.next()[1]
            a = ("bin", op, a, self.unary())
        return a

    def unary(self):
        if self.eat("-"):
            if self.peek()[0] == "num":
                return self.postfix(("num", -self.next()[1]))
            return ("neg", self.unary())
        if self.eat("+"):
            return self.unary()
        if self.eat("!"):
            return ("not", self.unary())
        return self.postfix(self.primary())

    def postfix(self, e):
        while True:
            if self.at("["):
                self.next()
                idx = [self.expr()]
                while self.eat(","):
                    idx.append(self.expr())
                self.want("]")
                e = ("index", e, idx)
            elif self.at(".") :
                self.next()
                e = ("field", e, self.name())
            else:
                return e

    def primary(self):
        tok = self.peek()
        if tok[0] == "num":
            self.next()
            return ("num", tok[1])
        if tok[0] == "str":
            self.next()
            return ("str", tok[1])
        if self.eat("true"):
            return ("bool", True)
        if self.eat("false"):
            return ("bool", False)
        if self.eat("("):
            e = self.expr()
            self.want(")")
            return ("paren", e)
        if self.at("sum") or ((self.at("min") or self.at("max")) and self.at("(", 1)
                              and self.peek(3)[1] == "in"):
            kind = self.next()[1]
            its = self.iterators()
            return ("agg", kind, its, self.mul())
        if self.at("minl") or self.at("maxl"):
            kind = self.next()[1]
            return ("minl" if kind == "minl" else "maxl", self.args())
        if self.eat("<"):
            els = [self.additive()]
            while self.eat(","):
                els.append(self.additive())
            self.want(">")
            return ("tuplelit", els)
        if self.eat("{"):
            els = []
            while not self.eat("}"):
                els.append(self.additive())
                self.eat(",")
            return ("setlit", els)
        if self.eat("["):
            els = []
            while not self.eat("]"):
                els.append(self.expr())
                self.eat(",")
            return ("listlit", els)
        if self.eat("#["):
            pairs = []
            while not self.eat("]#"):
                k = self.additive()
                self.want(":")
                pairs.append((k, self.expr()))
                self.eat(",")
            return ("maplit", pairs)
        n = self.name()
        if self.at("("):
            return ("call", n, self.args())
        return ("name", n)

    def args(self):
        self.want("(")
        a = [self.expr()]
        while self.eat(","):
            a.append(self.expr())
        self.want(")")
        return a


def parse_model(text):
    return ModelParser(text).model()


# ---------------------------------------------------------------- data
class DataParser(Parser):
    def data(self):
        out = []
        while self.peek()[0] != "eof":
            self.eat("param") or self.eat("set")
            tok = self.next()
            if tok[0] != "name":
                raise TextError("data: expected a name near %r" % (tok[1],))
            self.want("=")
            v = self.value()
            self.want(";")
            out.append((tok[1], v))
        return out

    def value(self):
        tok = self.peek()
        if self.eat("-"):
            t = self.next()
            if t[0] != "num":
                raise TextError("data: bad number")
            v = ("num", -t[1])
        elif tok[0] == "num":
            self.next()
            v = ("num", tok[1])
        elif tok[0] == "str":
            self.next()
            return ("str", tok[1])
        elif self.eat("true"):
            return ("bool", True)
        elif self.eat("false"):
            return ("bool", False)
        elif self.eat("["):
            els = []
            while not self.eat("]"):
                els.append(self.value())
                self.eat(",")
            return ("list", els)
        elif self.eat("{"):
            els = []
            while not self.eat("}"):
                els.append(self.value())
                self.eat(",")
            return ("set", els)
        elif self.eat("<"):
            els = []
            while not self.eat(">"):
                els.append(self.value())
                self.eat(",")
            return ("tuple", els)
        elif self.eat("#["):
            pairs = []
            while not self.eat("]#"):
                k = self.value()
                self.want(":")
                pairs.append((k, self.value()))
                self.eat(",")
            return ("map", pairs)
        else:
            raise TextError("data: unexpected %r" % (tok[1],))
        if self.eat(".."):
            b = self.value()
            return ("range", v[1], b[1])
        return v


def parse_data(text):
    return DataParser(text).data()
