dvar float+ x; dvar float+ y; dvar boolean b;
maximize 3 * b - x - y;
subject to { x <= 4; y <= 4; b == (x + y >= 2.5); }
