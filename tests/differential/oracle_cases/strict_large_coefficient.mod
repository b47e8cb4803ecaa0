// A strict row over large coefficients: the back ends may keep a margin far below 1e-5 of 1e6
// (the Gurobi script keeps 1e-5), so the least margin the oracle allows is 1e-8: the objective
// lies just above -0.5, not at -0.4.
dvar float+ x;
dvar float+ y;
minimize 1000000 * x + 100000 * y - 0.5;
subject to {
  1000000 * x + 100000 * y > 0;
  x <= 5;
}
