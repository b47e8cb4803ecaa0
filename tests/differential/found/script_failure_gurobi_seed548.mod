// script failure on gurobi: script failure: Error during solve/export: The generated script failed: KeyError: -2
// oracle: OPTIMAL 0 [glpsol-exact]
range S1 = ...;
dvar float b10[S1];
subject to {
  forall(i10 in S1) b10[i10] >= -2.25;
}
