// wrong status on gurobi: INFEASIBLE None
// oracle: REFUSED (set S13 repeats 'a')
int ub8[0..0] = #[0: 1]#;
{string} S13 = ...;
subject to {
  0 + sum(j11 in 0..0 : j11 != j11) 0 * ub8[j11] >= 1;
}
