// unlisted refusal on gurobi: refusal: Error during solve/export: Semantic Error (Line 2): Parameter 'ub7' declared with '= ...' in .mod but not found in .dat file.
// oracle: OPTIMAL 0 [glpsol]
dvar int z4;
int ub7[-1..1] = ...;
subject to {
  z4 <= 4;
}
