// unlisted refusal on gurobi: refusal: Error during solve/export: Unsupported boolean expression type for auxiliary binary: implies
// oracle: OPTIMAL 0 [enum]
{int} S1;
param int n3;
int ub7[S1] = ...;
dvar int+ y8;
int cap9 = ...;
subject to {
  y8 <= cap9;
  (ub7[4] >= 3) || (((y8 > 0.5) || (ub7[4] >= 2)) => ((ub7[4] >= 1) || (y8 != n3)));
}
