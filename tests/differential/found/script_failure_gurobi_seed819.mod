// script failure on gurobi: script failure: Error during solve/export: The generated script failed: GurobiError: Inequality constraints not supported
// oracle: INFEASIBLE [enum]
range S1 = 0..1;
{string} I2 = ...;
dvar boolean y8[S1];
subject to {
  forall(i13 in I2) (sum(j14 in S1) y8[j14] != -1) == false;
}
