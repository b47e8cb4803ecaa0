// script failure on gurobi: script failure: Error during solve/export: The generated script failed: TypeError: list indices must be integers or slices, not tuple
// oracle: INFEASIBLE [enum]
tuple T2 { string k; string f1; }
{T2} K1 = {<"a", "a">, <"c", "e">, <"e", "e">};
dvar int b11[K1];
int ub13[K1] = ...;
dvar boolean z17;
subject
to {
  forall(i11 in K1) { b11[i11] <= ub13[i11]; b11[i11] >= -2; }
  z17 >= 1;
  z17 <= 0;
}
