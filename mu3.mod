int a[1..3] = [1, 2, 3];
int n = 2;
{string} S = {"p", "q"};
dvar float+ x[1..3];
dvar float+ y;
maximize sum(i in 1..3) x[i] + y;
subject to { forall(i in 1..3) x[i] <= 10; y <= 10;
 y <= sum(i in 1..3) x[2 * i - 1]; }
