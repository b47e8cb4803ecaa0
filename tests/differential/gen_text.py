"""Text of values in model and data files, shared by the generator's modules."""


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
