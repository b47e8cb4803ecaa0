// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error: Unsupported nonlinear term: ({'type': 'tuple_literal', 'elements': [{'type': 'string_literal', 'value': 'b'}, {'type': 'number', 'value': 3}, {'type': 'number', 'value': 4}]}['f2']) * (0.0) mixes a non-numeric value with decision variables Hint: re
// oracle: OPTIMAL 0 [glpsol]
tuple T3 { string k; int f1; float f2; }
{T3} I2 = ...;
param int n10;
dvar int+ b9[I2][0..n10];
dexpr float e21[u20 in I2] = u20.f2 * b9[u20][0];
minimize e21[<"b", 3, 4>];
subject to {
  /* the rows */
}
