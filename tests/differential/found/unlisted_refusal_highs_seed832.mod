// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 5): Index ['p15'] for 'y9' is out of declared domain (p15 not in [-2..1])
// oracle: INFEASIBLE [enum]
range R5 = -2..1;
dvar boolean y9[R5];
int p15[1..2] = ...;
constraints {
  forall(i14 in R5) sum(j16 in 1..2) y9[p15[j16]] >= 5;
}
