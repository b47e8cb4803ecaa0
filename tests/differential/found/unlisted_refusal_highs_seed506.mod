// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 8): Index ['p15'] for 'b5' is out of declared domain (p15 not in S2)
// oracle: INFEASIBLE [enum]
{string} K1 = ...;
set S2;
dvar boolean b5[S2];
dexpr float e11[u10 in S2] = 0.75 * b5[u10];
int p15[1..2] = ...;
subject to {
  e11[9] >= 3.75;
  forall(i14 in K1 : i14 != "x1") sum(j16 in 1..2) b5[p15[j16]] <= 5;
}
