// script failure on gurobi: script failure: Error during solve/export: The generated script failed: KeyError: (-1, 11)
// oracle: OPTIMAL -3.5 [minizinc]
range R1 = ...;
{int} R2;
dvar boolean y5[R1][R2];
minimize -1.5 * y5[1, 4] + y5[-1, 11] + 1 * y5[0][0] + -2;
subject to {
}
