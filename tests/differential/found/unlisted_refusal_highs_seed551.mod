// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 5): Index ['p9'] for 'z8' is out of declared domain (p9 not in S1)
// oracle: OPTIMAL 0 [glpsol]
set S1;
dvar int+ z8[S1];
int p9[1..2] = ...;
subject to {
  sum(j10 in 1..2) z8[p9[j10]] >= 6;
}
