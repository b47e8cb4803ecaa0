{string} S = {"a", "b"};
float cap[S] = [2000000, 3000000];
dvar float+ x[S];
dvar boolean u[S];
maximize sum(i in S) x[i] - sum(i in S) u[i];
subject to {
  forall(i in S) x[i] <= cap[i];
  forall(i in S) (u[i] == 0) => (x[i] <= 5);
}
