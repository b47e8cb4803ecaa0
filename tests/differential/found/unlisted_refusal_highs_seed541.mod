// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 5): Non-ground boolean term inside a sum cannot be added as a linear term: ((x14 != j16)) Hint: boolean comparisons cannot be used as arithmetic values. Rewrite them as explicit constraints or binary-variable linkages.
// oracle: OPTIMAL 0 [enum]
range K1 = 1..3;
{int} I2 = ...;
dvar boolean x14;
subject to {
  forall(i15 in I2 : i15 >= 11) sum(j16 in K1) (x14 != j16) < 3;
}
