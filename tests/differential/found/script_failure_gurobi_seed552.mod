// script failure on gurobi: script failure: Error during solve/export: The generated script failed: NameError: name 'w11S_index' is not defined
// oracle: REFUSED (w11: data length 2 does not match 3)
dvar float x6;
tuple T12 { string k; int f1; }
{T12} w11S = {<"a", 1>, <"b", 2>};
float w11[w11S][1..3] = ...;
subject to {
  x6 >= sum(q in w11S) w11[q][1];
}
