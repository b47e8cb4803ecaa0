// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 7): Unsupported operator in binop-with-sum: < Hint: rewrite this construct using the supported Tessel subset implemented by this compiler.
// oracle: INFEASIBLE~ [glpsol]
tuple T2 { string k; string f1; float f2; }
{T2} S1 = ...;
dvar float+ y7[S1];
param int ub9[S1];
subject to {
  forall(i7 in S1) y7[i7] <= ub9[i7];
  ct11: true == (sum(j12 in S1) ub9[j12] * y7[j12] < -1);
}
