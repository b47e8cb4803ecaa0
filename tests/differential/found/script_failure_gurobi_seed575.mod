// script failure on gurobi: script failure: Error during solve/export: The generated script failed: KeyError: -2
// oracle: OPTIMAL 0 [enum]
range K1 = ...;
set I2;
dvar boolean b8[K1];
dvar boolean z11[1..1];
subject to {
  forall(i14 in I2 : i14 >= 7) 2 * b8[-2] + -z11[1] <= i14 * z11[1];
}
