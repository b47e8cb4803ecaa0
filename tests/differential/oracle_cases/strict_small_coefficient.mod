dvar int x;
dvar float y;
maximize x + y;
subject to { x >= 0; x <= 5; y <= 1; 0.000001 * x < 0.000003; 0.000001 * y < 0.0000005; }
