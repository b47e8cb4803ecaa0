// script failure on gurobi: script failure: Error during solve/export: The generated script failed: TypeError: unhashable type: 'list'
// oracle: OPTIMAL 0 [glpsol-exact]
dvar float+ b6[1..3];
int p9[1..2] = ...;
subject to {
  sum(j10 in 1..2) b6[p9[j10]] <= 0.75e0;
}
