// script failure on gurobi: script failure: Error during solve/export: The generated script failed: GurobiError: Inequality constraints not supported
// oracle: REFUSED (nonlinear: sqrt of decision variables)
dvar boolean y5[1..2];
subject to {
  y5[2] == (y5[2] != 2);
  sqrt(y5[1]) <= 2;
}
