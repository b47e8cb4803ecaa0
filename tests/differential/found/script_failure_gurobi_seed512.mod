// script failure on gurobi: script failure: Error during solve/export: The generated script failed: TypeError: '<' not supported between instances of 'Var' and 'Var'
// oracle: OPTIMAL 0 [enum]
tuple T2 { string k; float f1; }
{T2} S1 = {<"b", 1.5>, <"a", 4>};
dvar boolean x6;
subject
to {
  forall(i8 in S1) minl(x6, x6) <= 3;
}
