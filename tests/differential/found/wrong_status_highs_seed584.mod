// wrong status on highs: OPTIMAL 0.0
// oracle: REFUSED (index Fraction(3, 1) outside the domain of m18)
tuple T4 { string k; float f1; }
{T4} R3 = ...;
dvar float b6[R3];
float m18[1..2] = ...;
subject to {
  -(sum(q in 1..3) m18[q] * b6[<"a", 1.5>]) <= 4;
}
