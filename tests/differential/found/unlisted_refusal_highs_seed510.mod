// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 10): Non-numeric term '((0.0) + ((0.5) * ((0.0) <= (1.75)))) + ((0.5) * ((0.0) <= (1.75)))' in linear comparison; cannot linearize
// oracle: INFEASIBLE~ [glpsol]
tuple T2 { string k; string f1; }
{T2} K1 = {<"c", "b">, <"b", "c">, <"c", "e">};
{int} I3;
param int n8;
dvar float+ b7[1..n8];
float ub10[1..n8] = ...;
subject to {
  forall(i8 in 1..n8) b7[i8] <= ub10[i8];
  forall(i12 in I3) sum(j13 in 1..n8) (b7[j13] == -1) >= 1;
  forall(i16 in K1) sum(j17 in 1..n8) 0.5 * (b7[j17] <= 1.75) != n8;
}
