// wrong optimum on gurobi: OPTIMAL 0.0
// oracle: OPTIMAL 1 [glpsol+exact]
tuple T2 { key string k; string f1; }
{T2} I1 = ...;
dvar float+ x5;
dvar boolean b6[I1];
minimize maxl(1, .5, 5) * x5 + sum(j13 in I1) b6[j13];
subject to {
  b6[<"e", "a">] + sum(j7 in I1) b6[j7] > -0.5 * b6[<"a", "a">];
}
