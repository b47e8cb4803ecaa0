// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 8): Unsupported boolean leaf type: {'type': 'not', 'value': {'type': 'parenthesized_expression', 'expression': {'type': 'indexed_name', 'name': 'y11', 'dimensions': [{'type': 'number_literal_index', 'value': 0}, {'type': 'number_literal_index'
// oracle: OPTIMAL 0~ [glpsol+exact]
{int} K1 = {2, -1, 11};
dvar float+ b8[K1];
int ub10[K1] = #[11: 3, 2: 3, -1: 5]#;
param int n12;
dvar boolean y11[-1..n12][K1];
subject to {
  forall(i8 in K1) b8[i8] <= ub10[i8];
  !(y11[0, 11]) || (((y11[-1][-1] == 1) && (ub10[11] >= 3)) => ((b8[-1] != 5.5) => (ub10[-1] >= 1)));
}
