// unlisted refusal on gurobi: refusal: Error during solve/export: Semantic Error (Line 2): Parameter 'c3' declared in .mod but not found in .dat file. Add '= ...;' to explicitly declare it as external if intended.
// oracle: INFEASIBLE [ground]
{int} K1 = ...;
param int c3[K1];
subject to {
  !(true);
}
