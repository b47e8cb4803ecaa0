// script failure on gurobi: script failure: Error during solve/export: The generated script failed: TypeError: '<' not supported between instances of 'Var' and 'Var'
// oracle: UNSURE (min or max over an unbounded column)
{string} K1 = {"Rome", "a", "f"};
dvar int z4;
dvar boolean z6[K1];
subject to {
  forall(i9 in K1 : i9 != "Rome") minl(z4, z6["f"]) >= 1.5;
}
