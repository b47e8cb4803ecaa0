// wrong optimum on gurobi: OPTIMAL 999993.0
// oracle: OPTIMAL 2000000.25~ [glpsol+exact]
{string} S1 = ...;
param int n3;
dvar float b9;
dvar int+ x10;
int cap11 = ...;
dexpr float t12 = -b9 + n3 * b9;
maximize -b9 + 1 * x10;
subject to {
  b9 >= -0.25;
  x10 <= cap11;
  t12 <= 9;
  forall(i14 in S1) x10 != b9 / 4;
}
