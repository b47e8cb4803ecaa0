// script failure on gurobi: script failure: Error during solve/export: The generated script failed: GurobiError: Constraint has no bool value (are you trying "lb <= expr <= ub"?)
// oracle: UNBOUNDED [glpsol]
range K6 = 2..3;
dvar float+ x8[K6][1..2];
dvar boolean x9;
maximize -3.5 * x9 + 4 * x8[2][1] + x9 + x9 / 2 + -0.75;
subject to {
  -x8[3][2] + sum(j10 in K6, j11 in 1..2 : j10 != 3) x8[j10, j11] + ((x9 == 1.5) && (x9 < 2)) <= 5.25;
}
