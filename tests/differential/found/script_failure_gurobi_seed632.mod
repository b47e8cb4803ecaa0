// script failure on gurobi: script failure: Error during solve/export: The generated script failed: TypeError: must be real number, not Var
// oracle: REFUSED (nonlinear: sqrt of decision variables)
{int} R1 = ...;
dvar boolean y7[R1];
subject to {
  sqrt(y7[5]) <= 2;
}
