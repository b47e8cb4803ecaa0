tuple T3 { string k; int f1; }
{T3} R2 = ...;
dvar int b7[R2];
int ub9[R2] = [2000000, 3000000];
subject to {
  b7[<"b", -1>] / 0.5 + -b7[<"a", 0>] == -b7[<"a", 0>] + sum(j14 in R2) ub9[j14] * b7[j14] + 4;
}
