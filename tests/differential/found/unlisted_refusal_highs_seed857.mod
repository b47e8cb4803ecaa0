// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 7): Unsupported boolean leaf type: {'type': 'boolean_literal', 'value': True, 'sem_type': 'boolean'} Hint: rewrite this construct using the supported Tessel subset implemented by this compiler.
// oracle: INFEASIBLE [enum]
{string} S1 = ...;
param int n3;
int n4;
range I2 = n3 + -2..n4 * 2 + -3;
dvar boolean x12[S1];
subject to {
  forall(i15 in I2) true && ((x12["d"] == 0) && x12["d"] == 1);
}
