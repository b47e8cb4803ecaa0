// unlisted refusal on gurobi: refusal: Error during solve/export: Semantic Error (Line 2): Parameter 'ub10' declared with '= ...' in .mod but not found in .dat file.
// oracle: OPTIMAL 0 [enum]
{string} I1 = {};
int ub10[I1] = ...;
subject to {
}
