// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 9): Not found: indexed variable or parameter 'rt10'
// oracle: INFEASIBLE [glpsol]
int n3 = 1;
{string} K4 = {"b_c", "a_b", "a", "d"};
range K5 = ...;
tuple T9 { string k; float f1; }
T9 rt10[K5] = [<"c", 1.5>, <"e", 4>, <"e", 4>, <"b", 3.5>];
dvar boolean z12[K5];
dvar int+ z13[K5][K4];
subject to {
  forall(i11 in K5) z12[i11] >= rt10[i11].f1 - 10;
  ct20: forall(i21 in K4) minl(4, 0.5) * z13[3][i21] >= n3 * z12[3] + sum(j22 in K5) z13[j22, "a_b"] + 6;
}
