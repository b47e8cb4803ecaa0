// wrong status on highs: ERROR None
// oracle: UNBOUNDED [glpsol]
{int} S1 = {1};
dvar float y3;
dvar int+ y4;
minimize minl(2, 4) * y4 + 1 * y3;
subject to {
  forall(i6 in S1) 5.25 * y3 + -y3 <= 3.75;
}
