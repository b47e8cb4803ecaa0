// script failure on gurobi: script failure: Error during solve/export: The generated script failed: TypeError: unsupported operand type(s) for +: 'Var' and 'TempConstr'
// oracle: UNSURE (a comparison over an unbounded column inside logic)
range R1 = -2..-1;
dvar float+ b6;
int n12 = 0;
dvar int x11[0..n12];
dvar boolean b14;
subject to {
  forall(i17 in R1) b6 + ((i17 >= -2) && (b14 + x11[0] <= b14)) <= 5.5;
}
