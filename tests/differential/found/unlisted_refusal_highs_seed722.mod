// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 6): Parameter or variable 'ub12' with indices [('e', 'e'), 0] not found in environment. Hint: declare the symbol explicitly in the model or provide matching data with the expected name and index structure.
// oracle: OPTIMAL 0 [glpsol-exact]
tuple T4 { string k; string f1; }
{T4} K3 = {<"e", "e">, <"b", "b">, <"a", "a">};
dvar float b9[K3, 0..1];
int ub12[K3][0..1] = ...;
subject to {
  forall(i9 in K3, i10 in 0..1) b9[i9][i10] <= ub12[i9][i10];
}
