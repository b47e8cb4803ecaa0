// wrong optimum on highs: OPTIMAL 34.5
// oracle: OPTIMAL 24.5 [glpsol+exact]
{string} K1 = ...;
param int n4;
dvar int z3[1..n4][K1];
int cap7 = ...;
dvar float y8[K1];
int ub10[K1] = #["b": 4, "f": 2, "Rome": 6]#;
maximize z3[1]["f"] / 4 + 5 * z3[1]["b"] + -y8["Rome"] + sum(j13 in K1) y8[j13] + -3;
subject
to {
  forall(i4 in 1..n4, i5 in K1) z3[i4][i5] <= cap7;
  forall(i8 in K1) { y8[i8] <= ub10[i8]; y8[i8] >= -3; }
}
