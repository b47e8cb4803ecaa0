// unlisted refusal on gurobi: refusal: Error during solve/export: Semantic Error (Line 4): Undeclared name 'u10'.
// oracle: OPTIMAL 0 [glpsol-exact]
tuple T2 { string k; string f1; }
{T2} I1 = ...;
dvar float b6[I1];
dexpr float e11[u10 in I1] = 5 * b6[u10];
constraints {
}
