// Minimum-cost flow over a set of arcs given as tuples.
tuple Arc {
  string from;
  string to;
  float cost;
  float cap;
}
{string} Nodes = ...;
{Arc} Arcs = ...;
float net[Nodes] = ...;

dvar float+ flow[Arcs];

minimize sum(a in Arcs) a.cost * flow[a];

subject to {
  forall(a in Arcs)
    ctCap: flow[a] <= a.cap;
  forall(n in Nodes)
    ctBalance: sum(a in Arcs : a.from == n) flow[a] - sum(a in Arcs : a.to == n) flow[a] == net[n];
}
