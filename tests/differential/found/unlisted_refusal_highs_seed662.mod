// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 12): Unsupported boolean leaf type: {'type': 'constraint', 'op': '==', 'left': {'type': 'name', 'value': 'z7'}, 'right': {'type': 'number', 'value': 0}, 'sem_type': 'boolean'} Hint: rewrite this construct using the supported Tessel subset impl
// oracle: INFEASIBLE [enum]
int n2 = 3;
int n3 = n2 * 2 + -3;
range S1 = n2 + -3..n3 * 2 + -5;
dvar boolean z7;
dvar int b8[S1];
int ub10[S1] = [2, 3];
dexpr float e12[u11 in S1] = 1 * b8[u11];
subject to {
  /* the rows */
  forall(i8 in S1) b8[i8] <= ub10[i8];
  e12[0] >= 6;
  forall(i14 in S1) z7 == 0 || (z7);
}
