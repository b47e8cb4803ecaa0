// wrong optimum on highs: OPTIMAL 1.0
// oracle: OPTIMAL 0 [glpsol]
range I1 = 0..2;
dvar boolean y6[I1];
dvar boolean y7;
dvar int y8;
maximize 1 * y6[1];
subject to {
  y8 >= -4;
  ct9: forall(i10 in I1) (y7 == 1 || y6[i10] == 0) == (0 == y7);
}
