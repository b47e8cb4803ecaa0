// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 5): Parameter or variable 'b11' with indices [2, ('e', 1)] not found in environment. Hint: declare the symbol explicitly in the model or provide matching data with the expected name and index structure.
// oracle: REFUSED (set S21 repeats 'a')
range K4 = 2..4;
dexpr float t18 = -b11[3][<"c", 3>] + sum(j16 in K4, j17 in R1) c7[j16] * b11[j16][j17];
{string} S21 = ...;
subject to {
  t18 <= 4.75;
}
