// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 4): Unsupported boolean leaf type: {'type': 'indexed_name', 'name': 'x7', 'dimensions': [{'type': 'number_literal_index', 'value': 10}]} Hint: rewrite this construct using the supported Tessel subset implemented by this compiler.
// oracle: OPTIMAL 0 [enum]
{int} S1 = {6, 11, 10, 5};
dvar boolean x7[S1];
subject to {
  ((x7[10]) || x7[6]) || (x7[5] == 0);
}
