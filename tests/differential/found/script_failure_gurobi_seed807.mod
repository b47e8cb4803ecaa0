// script failure on gurobi: script failure: Error during solve/export: The generated script failed: TypeError: unsupported operand type(s) for -: 'TempConstr' and 'gurobipy._core.LinExpr'
// oracle: OPTIMAL 0 [enum]
{string} S1 = {"f", "a"};
dvar boolean z8[S1];
constraints {
  ((z8["f"] == 0)) != (z8["f"]);
}
