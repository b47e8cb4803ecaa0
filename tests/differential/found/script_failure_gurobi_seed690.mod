// script failure on gurobi: script failure: Error during solve/export: The generated script failed: NameError: name 'w12S_index' is not defined
// oracle: REFUSED (w12: data length 2 does not match 3)
{string} K3 = {"b", "b_c", "q\"t\\"};
dvar float b5[K3][K3];
tuple T13 { string k; float f1; string f2; }
{T13} w12S = {<"a", 1, 1>, <"b", 2, 2>};
float w12[w12S][1..3] = ...;
constraints {
  b5["q\"t\\"]["q\"t\\"] >= sum(q in w12S) w12[q][1];
}
