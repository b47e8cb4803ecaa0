dvar float x;
dvar boolean b;
maximize x - 3 * b;
subject to { b == (x >= 5); x >= -2; }
