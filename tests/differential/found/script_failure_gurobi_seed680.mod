// script failure on gurobi: script failure: Error during solve/export: The generated script failed: IndexError: list index out of range
// oracle: REFUSED (index Fraction(3, 1) outside the domain of m24)
int n2 = 2;
int n3;
range S1 = n2 + -3..n3 * 2;
dvar int+ b17[S1];
float m24[1..2] = ...;
constraints {
  /* the rows */
  -(sum(q in 1..3) m24[q] * b17[1]) <= 4;
}
