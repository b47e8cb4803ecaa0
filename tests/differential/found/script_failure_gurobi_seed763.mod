// script failure on gurobi: script failure: Error during solve/export: The generated script failed: GurobiError: Constraint has no bool value (are you trying "lb <= expr <= ub"?)
// oracle: OPTIMAL 0 [glpsol+exact]
range K6 = 2..3;
dvar float+ x8[K6][1..2];
dvar boolean x9;
subject to {
  -x8[3][2] + ((x9 == 1.5) && (x9 < 2)) <= 5.25;
}
