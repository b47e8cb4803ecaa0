// unlisted refusal on gurobi: refusal: Error during solve/export: Operator '!=' as a term of an expression is not supported by the Gurobi code generator.
// oracle: OPTIMAL 0 [glpsol]
{string} K1 = {"Rome", "a", "f"};
dvar int x10[1..2];
dvar int+ y13;
dvar boolean y14[K1];
minimize -y14["a"] + x10[2] / 2 + -y13 + 5.75 * y14["a"] + 1 * (y14["a"] != 1);
subject to {
  forall(i10 in 1..2) x10[i10] >= 0;
  forall(i16 in K1) ct15: 2 * y14[i16] + y13 / 0.5 + -2 * y14["a"] < y14[i16] / 2 + 4;
}
