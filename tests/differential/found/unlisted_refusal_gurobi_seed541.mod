// unlisted refusal on gurobi: refusal: Error during solve/export: Operator '!=' as a term of an expression is not supported by the Gurobi code generator.
// oracle: OPTIMAL 0 [enum]
range K1 = 1..3;
{int} I2 = ...;
dvar boolean x14;
subject to {
  forall(i15 in I2 : i15 >= 11) sum(j16 in K1) (x14 != j16) < 3;
}
