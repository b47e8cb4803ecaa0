// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 8): Parameter or variable 'ub17' with indices [3, ('b', 'b', 'c')] not found in environment. Hint: declare the symbol explicitly in the model or provide matching data with the expected name and index structure.
// oracle: OPTIMAL 0 [glpsol-exact]
tuple T3 { key string k; string f1; string f2; }
{T3} K2 = ...;
{int} I4;
dvar float+ b14[I4][K2];
float ub17[I4, K2] = [[0.5], [0.5], [4.5], [3.75]];
subject to {
  /* the rows */
  forall(i14 in I4, i15 in K2) b14[i14][i15] <= ub17[i14][i15];
}
