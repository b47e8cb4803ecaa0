// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 5): Index ['p10'] for 'y8' is out of declared domain (p10 not in [-1..0])
// oracle: INFEASIBLE [enum]
range K3 = ...;
dvar boolean y8[-1..0];
int p10[1..2] = ...;
subject to {
  forall(i9 in K3) sum(j11 in 1..2) y8[p10[j11]] >= 5.75;
}
