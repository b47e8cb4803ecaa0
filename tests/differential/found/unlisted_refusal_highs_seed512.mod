// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 6): Expression does not evaluate to a number in a linear expression: ((!((0.0) == (1.0))) || ((0.0) == (1.0))) || ((0.0) != (0.5))
// oracle: INFEASIBLE [glpsol]
tuple T2 { string k; float f1; }
{T2} S1 = {<"b", 1.5>, <"a", 4>};
dvar float C4;
dvar boolean x6;
subject to {
  forall(i8 in S1) 4 * x6 + (((x6 == 1) => (x6 == 1)) || (C4 != 0.5)) <= 2.5;
  C4 >= 1;
  C4 <= 0;
}
