// unlisted refusal on gurobi: refusal: Error during solve/export: Semantic Error (Line 4): Parameter 'ub5' is declared int but its data holds 'b'.
// oracle: INFEASIBLE [glpsol]
tuple T2 { string k; int f1; }
{T2} K1 = {<"b", 3>, <"e", 4>, <"b", 1>, <"a", 4>};
dvar int z3[K1];
int ub5[K1] = ...;
subject to {
  z3[<"b", 1>] >= 1;
  z3[<"b", 1>] <= 0;
}
