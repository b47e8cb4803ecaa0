// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 4): Index ['p9'] for 'b6' is out of declared domain (p9 not in [1..3])
// oracle: OPTIMAL 0 [glpsol-exact]
dvar float+ b6[1..3];
int p9[1..2] = ...;
subject to {
  sum(j10 in 1..2) b6[p9[j10]] <= 0.75e0;
}
