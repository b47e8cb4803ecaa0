// script failure on gurobi: script failure: Error during solve/export: The generated script failed: KeyError: ('a_b', 'c')
// oracle: REFUSED (index 'c' outside the domain of xj8)
{string} xj8A = {"a", "a_b"};
{string} xj8B = {"b_c", "c_d"};
dvar float+ xj8[xj8A][xj8B];
subject to {
  xj8["a_b"]["c"] <= 1;
}
