dvar int x; dvar int y;
minimize x + y;
subject to { x >= 1; y >= 2; x <= 9; y <= 9; maxl(x, y) >= 5; }
