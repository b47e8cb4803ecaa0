dvar int x;
minimize x;
subject to { x >= 2; x <= 5; x != 2.5; x != 2; }
