// script failure on gurobi: script failure: Error during solve/export: The generated script failed: NotImplementedError
// oracle: UNSURE (a comparison over an unbounded column inside logic)
dvar boolean y2;
dvar float+ z3;
subject to {
  /* the rows */
  y2 + ((y2 + z3 > 1) && (z3 < 2)) <= 4;
}
