// unlisted refusal on gurobi: refusal: Error during solve/export: Unsupported comparison operator in boolean linearization: !=
// oracle: INFEASIBLE [ground]
range R2 = 1..3;
constraints {
  forall(i7 in R2) !((i7 != 1));
}
