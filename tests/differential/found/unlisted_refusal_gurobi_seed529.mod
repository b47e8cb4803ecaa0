// unlisted refusal on gurobi: refusal: Error during solve/export: Unsupported comparison operator in boolean linearization: !=
// oracle: INFEASIBLE [enum]
{int} K1;
dvar boolean y8[K1, K1];
constraints {
  !((y8[1][1] == 1 || ((y8[1][1] + y8[7][1] != 2) || (y8[-3, 7] == 1))));
}
