// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 10): Unsupported operator in binop-with-sum: == Hint: rewrite this construct using the supported Tessel subset implemented by this compiler.
// oracle: INFEASIBLE [glpsol]
{string} R2 = {};
dvar float+ b6;
int cap7 = ...;
dvar boolean b14;
dexpr float t15 = 1 * b6 + -b14 + b14;
constraints {
  /* the rows */
  b6 <= cap7;
  t15 >= 3;
  false == (sum(j16 in R2) c5[j16] * b8[j16, -1] == 0.75);
}
