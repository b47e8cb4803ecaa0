// script failure on gurobi: script failure: Error during solve/export: The generated script failed: KeyError: 0
// oracle: OPTIMAL 0 [enum]
range S1 = ...;
dvar boolean b9[S1];
constraints {
  ct10: b9[0] == (b9[1] != 0);
}
