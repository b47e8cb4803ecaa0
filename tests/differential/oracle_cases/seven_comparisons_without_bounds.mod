dvar int x[1..7];
dvar boolean b[1..7];
maximize sum(i in 1..7) b[i];
subject to {
  forall(i in 1..7) b[i] == (x[i] >= i);
  sum(i in 1..7) x[i] <= 10;
}
