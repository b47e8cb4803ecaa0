dvar float x;
minimize x;
subject to { x > 1.5; x <= 4; }
