// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 13): Unsupported or non-resolvable boolean expression node type: boolean_literal ({'type': 'boolean_literal', 'value': False, 'sem_type': 'boolean'}) Hint: rewrite this construct using the supported Tessel subset implemented by this compiler.
// oracle: INFEASIBLE [enum]
{string} I1 = {"d", "f"};
{int} R2 = {22, 26};
int c4[R2] = #[6: 4, 2: 1]#;
dvar int+ x7[I1];
int cap9 = ...;
param int n11;
dvar int+ z10[0..n11];
param int ub13[0..n11];
subject to {
  forall(i7 in I1) x7[i7] <= cap9;
  forall(i11 in 0..n11) z10[i11] <= ub13[i11];
  forall(i16 in I1 : i16 != "f") x7[i16] / 4 + -3 * z10[0] == 1.5e0 * z10[0] + 3;
  (false) != ((((ub13[0] >= 1) || (c4[2] >= -1)) && (sum(j17 in 0..n11 : j17 >= 0) z10[j17] <= 2.5)));
}
