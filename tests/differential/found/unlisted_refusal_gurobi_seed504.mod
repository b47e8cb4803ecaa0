// unlisted refusal on gurobi: refusal: Error during solve/export: Semantic Error (Line 3): Parameter 'ub10' declared with '= ...' in .mod but not found in .dat file.
// oracle: OPTIMAL 0 [glpsol-exact]
{string} I1 = {};
range S2 = ...;
int ub10[I1] = ...;
dvar float+ z11[S2];
float ub13[S2] = ...;
subject to {
  forall(i11 in S2) z11[i11] <= ub13[i11];
}
