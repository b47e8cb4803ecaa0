// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 4): Index constraint of a sum does not evaluate to a constant truth value: (('c', 'a')) != (('c', 'a'))
// oracle: OPTIMAL 0 [enum]
tuple T2 { string k; string f1; }
{T2} S1 = ...;
subject to {
  forall(i5 in S1) 0 + sum(j6 in S1 : j6 != j6) 0 * c3[j6] >= -1;
}
