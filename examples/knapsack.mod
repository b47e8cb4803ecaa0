// 0/1 knapsack: pick items of most value within the weight limit.
int n = ...;
range Items = 1..n;
float value[Items] = ...;
float weight[Items] = ...;
float limit = ...;

dvar boolean take[Items];

maximize sum(i in Items) value[i] * take[i];

subject to {
  ctWeight: sum(i in Items) weight[i] * take[i] <= limit;
}
