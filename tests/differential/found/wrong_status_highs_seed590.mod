// wrong status on highs: OPTIMAL 0.0
// oracle: INFEASIBLE [glpsol]
{int} K1 = {1, 0, 11};
int c4[K1] = [5, 4, 8];
dvar int b5[K1];
dvar boolean y8[K1];
dexpr float t9 = -1.5 * b5[0];
subject to {
  t9 >= 3;
  5 * y8[11] + y8[11] / 4 <= 5;
  forall(i10 in K1) y8[i10] / 0.5 + b5[0] + sum(j11 in K1) c4[j11] * y8[j11] > -1.5 * b5[i10] + 6;
}
