// Transportation: ship from plants to markets at least cost.
{string} Plants = ...;
{string} Markets = ...;
float supply[Plants] = ...;
float demand[Markets] = ...;
float cost[Plants][Markets] = ...;

dvar float+ ship[Plants][Markets];

minimize sum(p in Plants, m in Markets) cost[p][m] * ship[p][m];

subject to {
  forall(p in Plants)
    ctSupply: sum(m in Markets) ship[p][m] <= supply[p];
  forall(m in Markets)
    ctDemand: sum(p in Plants) ship[p][m] >= demand[m];
}
