// unlisted refusal on gurobi: refusal: Error during solve/export: Unsupported boolean expression type for auxiliary binary: indexed_name
// oracle: OPTIMAL 0 [enum]
{int} S1 = {6, 11, 10, 5};
dvar boolean x7[S1];
subject to {
  ((x7[10]) || x7[6]) || (x7[5] == 0);
}
