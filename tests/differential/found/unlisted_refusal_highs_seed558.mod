// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 11): Non-numeric term '!((0.0) != (2.0))' in linear comparison; cannot linearize
// oracle: OPTIMAL 0 [minizinc]
{string} R1 = {"x1", "Rome", "f"};
{int} R2 = {8, 9};
dvar int+ x6[R1];
param int ub8[R1];
dvar int b9[R2];
int ub11[R2] = [5, 6];
dvar boolean x12;
subject to {
  forall(i6 in R1) x6[i6] <= ub8[i6];
  forall(i9 in R2) { b9[i9] <= ub11[i9]; b9[i9] >= -1; }
  forall(i14 in R2) (!((x12 + x6["x1"] != 2))) != ((!((i14 <= 8)) => (b9[i14] == x6["Rome"])));
}
