// wrong optimum on gurobi: OPTIMAL 0.62500025
// oracle: OPTIMAL 1.62525~ [glpsol+exact]
{int} I1;
tuple T3 { key string k; int f1; }
{T3} S2 = {<"a", 4>};
dvar boolean z6;
dvar float x7[I1][S2];
float ub10[I1, S2] = ...;
minimize x7[10][<"a", 4>] / 4 + 2 * z6;
subject to {
  forall(i7 in I1, i8 in S2) x7[i7][i8] <= ub10[i7][i8];
  4 * z6 + -x7[10][<"a", 4>] + x7[10][<"a", 4>] + sum(j11 in I1, j12 in S2) x7[j11, j12] > 2.5e0;
}
