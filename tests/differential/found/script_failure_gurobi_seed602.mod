// script failure on gurobi: script failure: Error during solve/export: The generated script failed: KeyError: 0
// oracle: OPTIMAL 0 [enum]
param int n2;
int n3;
range I1 = n2 + -1..n3 * 2 + 2;
dvar int y8[I1];
int ub10[I1] = #[3: 4, 2: 4, 4: 2]#;
constraints {
  forall(i8 in I1) { y8[i8] <= ub10[i8]; y8[i8] >= -4; }
}
