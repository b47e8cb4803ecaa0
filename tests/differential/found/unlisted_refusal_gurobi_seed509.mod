// unlisted refusal on gurobi: refusal: Error during solve/export: Semantic Error (Line 4): Parameter 'c4' declared in .mod but not found in .dat file. Add '= ...;' to explicitly declare it as external if intended.
// oracle: OPTIMAL 0 [glpsol]
{int} S1 = {0, -2, 2};
tuple T3 { key string k; string f1; }
{T3} K2 = {<"e", "e">, <"e", "b">};
param int c4[S1];
dvar boolean b5[S1, K2];
int n7 = ...;
dvar int+ x6[K2][-1..n7];
constraints {
  ct11: 1 * b5[0, <"e", "e">] + sum(j12 in S1, j13 in K2) b5[j12][j13] >= -3.25;
}
