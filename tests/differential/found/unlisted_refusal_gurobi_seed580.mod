// unlisted refusal on gurobi: refusal: Error during solve/export: Set 'ub10' not found in declarations.
// oracle: REFUSED (not found: range or set 'ub10')
{int} I1 = {-3, 4, 0, 8};
{string} I2 = {"b", "d"};
tuple T4 { string k; string f1; }
{T4} I3 = {<"e", "c">, <"e", "a">, <"c", "a">};
int c5[I2] = #["b": 6, "d": 3]#;
dvar int+ y6[I2];
dvar float+ b8[I2];
float ub10[I2] = #["d": 2.5, "b": 4.5]#;
minimize 4;
subject to {
  forall(i6 in I2) y6[i6] <= 6;
  forall(i8 in I2) b8[i8] <= ub10[i8];
  b8["b"] + -y6["d"] + sum(j11 in I2) b8[j11] != -2;
  ct12: forall(i13 in I1) sum(j14 in I2) 1 * (y6[j14] < 1) >= 0;
  -1 * y6["b"] + 3.25 * y6["b"] >= maxl(-0.75, 4, 3) * b8["b"] + -0.5;
  forall(i15 in I1) b8["b"] + (true || (b8["b"] > 1.75)) <= 1;
  forall(q in ub10) b8["d"] >= q;
}
