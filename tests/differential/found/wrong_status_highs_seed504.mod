// wrong status on highs: INFEASIBLE None
// oracle: REFUSED (set S25 repeats 'a')
{string} S25 = ...;
subject to {
  ct24: n3 == 4;
}
