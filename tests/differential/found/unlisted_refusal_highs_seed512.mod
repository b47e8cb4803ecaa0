// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 10): Expression does not evaluate to a number in a linear expression: (0.0) >= (-1.0)
// oracle: OPTIMAL 0 [glpsol+exact]
tuple T2 { string k; float f1; }
{T2} S1 = {<"b", 1.5>, <"a", 4>};
dvar float C4;
int cap5 = ...;
dvar boolean x6;
subject
to {
  C4 <= cap5;
  C4 >= -1;
  forall(i7 in S1) true == (x6 + C4 >= -1);
}
