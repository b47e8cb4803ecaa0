// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 6): Not found: indexed variable or parameter 'rt4'
// oracle: OPTIMAL 0 [glpsol]
range S1 = 2..3;
tuple T3 { string k; int f1; }
T3 rt4[S1] = [<"e", 5>, <"b", 2>];
dvar int+ z6[S1];
subject to {
  forall(i5 in S1) z6[i5] >= rt4[i5].f1 - 10;
}
