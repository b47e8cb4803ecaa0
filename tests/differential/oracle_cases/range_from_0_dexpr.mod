range R = ...;
dvar float+ x[R];
dexpr float e[t in R] = 2 * x[t];
minimize sum(t in R) e[t];
subject to { forall(t in R) x[t] >= t; }
