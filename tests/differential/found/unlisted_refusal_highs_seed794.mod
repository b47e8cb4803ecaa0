// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 3): Unsupported operator in binop-with-sum: == Hint: rewrite this construct using the supported Tessel subset implemented by this compiler.
// oracle: OPTIMAL 0 [enum]
{string} R2 = {};
subject to {
  false == (sum(j16 in R2) c5[j16] * b8[j16, -1] == 0.75);
}
