// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 6): Expression does not evaluate to a number in a linear expression: (0.0) >= (-1.0)
// oracle: REFUSED (nonlinear: sqrt of decision variables)
tuple T2 { string k; float f1; }
{T2} S1 = {<"b", 1.5>, <"a", 4>};
dvar float C4;
dvar boolean x6;
subject to {
  forall(i7 in S1) true == (x6 + C4 >= -1);
  sqrt(x6) <= 2;
}
