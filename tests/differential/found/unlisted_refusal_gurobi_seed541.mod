// unlisted refusal on gurobi: refusal: Error during solve/export: Operator '!=' as a term of an expression is not supported by the Gurobi code generator.
// oracle: INFEASIBLE [enum]
range K1 = 1..3;
{int} I2 = ...;
int c5[K1] = #[3: -1, 2: 7, 1: -3]#;
dvar int+ z8[K1];
int ub10[K1] = #[2: 1, 3: 1, 1: 1]#;
subject to {
  /* the rows */
  forall(i8 in K1) z8[i8] <= ub10[i8];
  forall(i15 in I2 : i15 >= 11) sum(j16 in K1) (z8[j16] != c5[j16]) < 3;
}
