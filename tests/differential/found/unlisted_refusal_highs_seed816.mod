// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 7): Unsupported nonlinear term: ({'type': 'tuple_literal', 'elements': [{'type': 'string_literal', 'value': 'e'}, {'type': 'number', 'value': 2}]}['f1']) * (0.0) mixes a non-numeric value with decision variables Hint: rewrite this construct us
// oracle: INFEASIBLE [enum]
tuple T2 { string k; int f1; }
{T2} R1 = {<"b", 3>, <"e", 2>, <"a", 4>};
dvar boolean z5[R1][R1];
dexpr float e12[u11 in R1] = u11.f1 * z5[u11][<"b", 3>];
subject
to {
  e12[<"e", 2>] >= 6.5e0;
}
