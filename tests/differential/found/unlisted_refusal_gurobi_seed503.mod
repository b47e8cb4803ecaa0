// unlisted refusal on gurobi: refusal: Error during solve/export: Semantic Error (Line 2): Undeclared name 'I1'.
// oracle: INFEASIBLE [enum]
dvar boolean y9;
dexpr float e11[u10 in I1] = 5 * b6[u10];
subject to {
  ct17: y9 == (y9 + y9 == 0);
}
