// script failure on gurobi: script failure: Error during solve/export: The generated script failed: TypeError: list indices must be integers or slices, not tuple
// oracle: OPTIMAL 0 [glpsol]
tuple T2 { key string k; float f1; }
{T2} S1 = {<"c", 4>};
{int} R3 = ...;
int c4[S1] = ...;
dvar int x8[R3];
dvar boolean z11;
subject to {
  forall(i14 in S1) 2 * z11 + x8[0] < c4[i14];
}
