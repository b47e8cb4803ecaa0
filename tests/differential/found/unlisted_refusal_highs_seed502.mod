// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 2): Parameter 'ub10' has 6 items but declared set 'S2' has 3 elements.
// oracle: OPTIMAL 0 [enum]
{int} S2 = ...;
int ub10[S2] = ...;
constraints {
}
