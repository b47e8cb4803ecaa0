// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 12): Parameter or variable 'ub10' with indices [1, ('b', 'c')] not found in environment. Hint: declare the symbol explicitly in the model or provide matching data with the expected name and index structure.
// oracle: UNSURE (no solver path answered)
tuple T2 { string k; string f1; }
{T2} R1 = ...;
{int} R3 = {1, 0, 2};
dvar float+ z4[R3];
int ub6[R3] = [2000000, 2000000, 2000000];
dvar int+ x7[R3][R1];
int ub10[R3][R1] = [[6, 6], [1, 2], [6, 2]];
dvar boolean b11[R3];
dexpr float e13[u12 in R3] = (u12 >= 1 ? 3.5 : -0.5) * b11[u12];
subject to {
  forall(i4 in R3) z4[i4] <= ub6[i4];
  forall(i7 in R3, i8 in R1) x7[i7][i8] <= ub10[i7][i8];
  e13[1] <= 3;
  forall(i15 in R3) minl(1.25, -2.5) * b11[i15] + -z4[i15] + 2 * z4[i15] + sum(j16 in R3) ub6[j16] * z4[j16] > 0.75;
  b11[2] == (b11[0] + b11[1] + b11[0] >= 0);
  b11[0] == (b11[2] != z4[2]);
}
