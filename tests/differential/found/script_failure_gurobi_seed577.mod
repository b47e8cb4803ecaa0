// script failure on gurobi: script failure: Error during solve/export: The generated script failed: GurobiError: Inequality constraints not supported
// oracle: OPTIMAL 0 [enum]
dvar boolean y5[1..2];
constraints {
  y5[2] == (y5[2] != 2);
}
