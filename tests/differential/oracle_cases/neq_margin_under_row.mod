tuple Arc { string o; string d; float cost; int cap; }
{Arc} A = {<"a", "b", 1.5, 4>, <"c", "a", 1, 3>, <"c", "b", 1, 5>};
dvar float+ f[A];
dvar float x;
dvar boolean z;
minimize x;
subject to {
  sum(a in A : a.d == "b") f[a] <= 0;
  sum(a in A : a.cost >= 1.5) a.cost * f[a] <= 6.25;
  1 * z + f[<"a", "b", 1.5, 4>] / 4 != 1;
  z;
}
