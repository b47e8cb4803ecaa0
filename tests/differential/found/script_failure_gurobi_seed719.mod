// script failure on gurobi: script failure: Error during solve/export: The generated script failed: SyntaxError: invalid syntax (model_script.py, line 34)
// oracle: UNSURE (a comparison over an unbounded column inside logic)
{string} S1 = ...;
tuple T3 { key string k; int f1; }
{T3} R2 = ...;
dvar float z10[S1];
dvar boolean y16[R2];
constraints {
  forall(i19 in S1) ct18: y16[<"b", 0>] == (!((z10[i19] + z10[i19] < 4.5)));
}
