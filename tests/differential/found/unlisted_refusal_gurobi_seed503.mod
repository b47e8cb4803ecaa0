// unlisted refusal on gurobi: refusal: Error during solve/export: Semantic Error (Line 5): Undeclared name 'u10'.
// oracle: INFEASIBLE [glpsol]
tuple T2 { string k; string f1; }
{T2} I1 = ...;
dvar float b6[I1];
dvar boolean y9;
dexpr float e11[u10 in I1] = 5 * b6[u10];
constraints {
  ct17: y9 == (y9 + y9 == 0);
}
