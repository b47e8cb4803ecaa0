// wrong status on gurobi: INFEASIBLE None
// oracle: OPTIMAL 0 [enum]
dvar boolean x7;
subject to {
  -1 * x7 != -0.5;
}
