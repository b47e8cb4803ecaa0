// script failure on gurobi: script failure: Error during solve/export: The generated script failed: TypeError: list indices must be integers or slices, not tuple
// oracle: OPTIMAL 0 [glpsol-exact]
tuple T2 { string k; string f1; float f2; }
{T2} S1 = ...;
dvar float+ y7[S1];
param int ub9[S1];
subject to {
  forall(i7 in S1) y7[i7] <= ub9[i7];
}
