// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 2): Parameter 'c6' has 8 items but declared range 'R3' expects 4.
// oracle: OPTIMAL 0 [enum]
range R3 = 1..4;
int c6[R3] = ...;
subject to {
}
