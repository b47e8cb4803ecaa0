dvar boolean b[1..2];
dvar float x[1..2];
maximize 4.75 * b[2] + 3 * b[1] + x[1] + 7 * x[2] + 0.5;
subject to {
  2 * x[1] + 4 * x[2] > 2;
  -3 * x[1] + 4 * x[2] > -3;
}
