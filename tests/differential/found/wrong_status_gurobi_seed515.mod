// wrong status on gurobi: INFEASIBLE None
// oracle: REFUSED (set S23 repeats 'a')
{string} I1 = ...;
dvar int+ z13[I1];
int ub15[I1] = #["e": 1, "Rome": 1]#;
{string} S23 = ...;
subject to {
  forall(i13 in I1) z13[i13] <= ub15[i13];
  ct21: forall(i22 in I1) z13[i22] / 2 + -z13["Rome"] != -0.25;
}
