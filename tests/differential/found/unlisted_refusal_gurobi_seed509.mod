// unlisted refusal on gurobi: refusal: Error during solve/export: Semantic Error (Line 2): Parameter 'c4' declared in .mod but not found in .dat file. Add '= ...;' to explicitly declare it as external if intended.
// oracle: OPTIMAL 0 [enum]
{int} S1 = {0, -2, 2};
param int c4[S1];
constraints {
}
