// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 6): Unsupported operator in binop-with-sum: == Hint: rewrite this construct using the supported Tessel subset implemented by this compiler.
// oracle: OPTIMAL 0 [enum]
{string} R2 = {};
int n12 = 0;
dvar int x11[0..n12];
subject to {
  forall(i12 in 0..n12) { x11[i12] <= 4; x11[i12] >= -1; }
  false == (sum(j16 in R2) c5[j16] * b8[j16, -1] == 0.75);
}
