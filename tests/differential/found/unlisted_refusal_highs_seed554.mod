// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 7): Index constraint of a sum does not evaluate to a constant truth value: (('b', 'a')) != (('b', 'a'))
// oracle: OPTIMAL 0 [enum]
{string} I4 = {"a_b", "Rome", "c", "f"};
tuple T6 { string k; string f1; }
{T6} I5 = {<"b", "a">, <"c", "e">};
dvar int+ y9[I4];
constraints {
  forall(i9 in I4) y9[i9] <= 4;
  0 + sum(j17 in I5 : j17 != j17) 0 * c7[j17] >= -1;
}
