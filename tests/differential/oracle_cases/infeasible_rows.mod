int n = 4;
dvar float+ x;
minimize x;
subject to { n >= 5; }
