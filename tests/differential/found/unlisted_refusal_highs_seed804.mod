// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 7): Parameter or variable 'ub10' with indices [1, ('b', 'c')] not found in environment. Hint: declare the symbol explicitly in the model or provide matching data with the expected name and index structure.
// oracle: OPTIMAL 0 [minizinc]
tuple T2 { string k; string f1; }
{T2} R1 = ...;
{int} R3 = {1, 0, 2};
dvar int+ x7[R3][R1];
int ub10[R3][R1] = [[6, 6], [1, 2], [6, 2]];
subject to {
  forall(i7 in R3, i8 in R1) x7[i7][i8] <= ub10[i7][i8];
}
