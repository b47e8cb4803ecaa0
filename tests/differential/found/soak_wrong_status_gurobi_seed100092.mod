// wrong status on gurobi: INFEASIBLE None
// oracle: OPTIMAL 0 [enum]
range R2 = 1..4;
{string} K3 = {"c", "b"};
float c5[R2] = #[3: 6.5, 4: 1.25, 2: 6.5, 1: 7.5]#;
dvar boolean y8;
subject to {
  forall(i9 in K3) (c5[4] >= 2) => (y8 >= 2);
}
