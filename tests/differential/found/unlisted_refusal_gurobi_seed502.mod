// unlisted refusal on gurobi: refusal: Error during solve/export: Semantic Error (Line 2): Parameter 'ub10' data length 6 does not match declared dimension 'S2' of length 3 at dimension 1.
// oracle: OPTIMAL 0 [enum]
{int} S2 = ...;
int ub10[S2] = ...;
constraints {
}
