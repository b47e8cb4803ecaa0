// wrong status on highs: ERROR None
// oracle: UNBOUNDED [glpsol]
dvar float y3;
dvar int+ y4;
minimize minl(2, 4) * y4 + 1 * y3;
subject to {
}
