float c[1..2] = ...;
dvar int x;
maximize x;
subject to { x >= 0; x <= 5; sum(i in 1..2) (x >= c[i]) <= 1; }
