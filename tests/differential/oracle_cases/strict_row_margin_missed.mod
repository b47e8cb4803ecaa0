int c[1..3] = [7, 6, -3];
dvar int y[1..3];
dvar float z;
minimize 11.5 * y[1] + 6 * y[2] - 4 * y[3];
subject to {
  forall(i in 1..3) { y[i] <= 3; y[i] >= -4; }
  z <= 3;
  z >= -3;
  forall(i in 1..3) -z + y[i] / 2 + y[i] / 0.5 + sum(j in 1..3) y[j] < c[i];
  8 * y[1] + 6 * y[2] - 3 * y[3] >= -7.25;
}
