dvar float x;
dvar boolean b;
maximize x;
subject to { b == (x >= 5); b == 0; x >= -2; }
