// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 8): Index ['p14'] for 'z9' is out of declared domain (p14 not in [-1..2])
// oracle: OPTIMAL 0 [enum]
{int} I1;
int n3 = ...;
int n4 = 1;
range K2 = n3 + -3..n4 * 2;
dvar boolean z9[K2];
int p14[1..2] = ...;
constraints {
  forall(i13 in I1) sum(j15 in 1..2) z9[p14[j15]] <= 5;
}
