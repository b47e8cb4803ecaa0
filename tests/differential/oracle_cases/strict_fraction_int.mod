dvar int x;
maximize x;
subject to { x <= 3; x >= 0; 1.5 * x > 4.5; }
