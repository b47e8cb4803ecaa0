// wrong status on highs: INFEASIBLE None
// oracle: REFUSED (set S23 repeats 'a')
{string} I1 = ...;
dvar float z7[I1];
dvar int+ z13[I1];
int ub15[I1] = #["e": 1, "Rome": 1]#;
dvar boolean b16[I1];
{string} S23 = ...;
subject to {
  forall(i13 in I1) z13[i13] <= ub15[i13];
  ct18: forall(i19 in I1) -z7[i19] >= 2.5;
  ct20: (z13["e"] + z7["Rome"] > 1.25) && (b16["Rome"] == 0);
}
