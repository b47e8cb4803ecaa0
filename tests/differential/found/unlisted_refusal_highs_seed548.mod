// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 2): Parameter 'ub5' has 8 items but declared range 'S1' expects 4.
// oracle: OPTIMAL 0 [enum]
range S1 = ...;
param int ub5[S1];
subject to {
}
