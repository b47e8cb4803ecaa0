// script failure on gurobi: script failure: Error during solve/export: The generated script failed: NameError: name 'w14S_index' is not defined
// oracle: REFUSED (w14: data length 2 does not match 3)
dvar float x6;
tuple T15 { string k; float f1; }
{T15} w14S = {<"a", 1>, <"b", 2>};
float w14[w14S][1..3] = ...;
subject to {
  x6 >= sum(q in w14S) w14[q][1];
}
