// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 3): Parameter 'ub8' has 4 items but declared set 'S2' has 2 elements.
// oracle: UNBOUNDED [glpsol]
{int} S2 = {11, 1};
dvar int+ b6[S2];
int ub8[S2] = ...;
dvar int+ b9;
maximize b6[11] / 4 + b9 + 2;
subject to {
  forall(i6 in S2) b6[i6] <= ub8[i6];
}
