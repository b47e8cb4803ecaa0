// unlisted refusal on gurobi: refusal: Error during solve/export: Expression type 'constraint' is not supported by the Gurobi code generator.
// oracle: OPTIMAL 0 [enum]
{string} K1 = {"b"};
{int} R3;
dvar boolean y5[R3][K1];
dvar boolean x11[K1];
subject to {
  (x11["b"] == 0 || y5[4, "b"] == 1) == (y5[11]["b"] == 0);
}
