tuple P { string a; int b; }
{P} Ps = ...;
dvar float+ x[Ps];
dvar float+ z;
minimize z + sum(p in Ps) x[p];
subject to { z >= 1; forall(p in Ps) x[p] >= p.b; }
