// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 4): Index constraint of a sum does not evaluate to a constant truth value: (('b', 'a')) != (('b', 'a'))
// oracle: OPTIMAL 0 [enum]
tuple T6 { string k; string f1; }
{T6} I5 = {<"b", "a">, <"c", "e">};
constraints {
  0 + sum(j17 in I5 : j17 != j17) 0 * c7[j17] >= -1;
}
