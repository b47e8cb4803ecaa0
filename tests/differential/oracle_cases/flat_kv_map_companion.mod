{int} S = {5, 7};
float c[S] = ...;
tuple A { string f; int k; }
{A} Arcs = {<"a", 1>, <"b", 2>};
float w[Arcs] = ...;
dvar float+ x[S];
dvar float+ y[Arcs];
minimize sum(i in S) c[i] * x[i] + sum(a in Arcs) w[a] * y[a];
subject to { forall(i in S) x[i] >= 1; forall(a in Arcs) y[a] >= a.k; }
