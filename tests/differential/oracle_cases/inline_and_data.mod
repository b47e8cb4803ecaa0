int a[1..2] = [5, 6];
{int} S = {1, 2};
dvar float+ x;
minimize x;
subject to { x >= a[1] + sum(s in S) s; }
