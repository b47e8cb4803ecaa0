// unlisted refusal on highs: refusal: Error during solve/export: Semantic Error (Line 4): Unsupported or non-resolvable boolean expression node type: boolean_literal ({'type': 'boolean_literal', 'value': True, 'sem_type': 'boolean'}) Hint: rewrite this construct using the supported Tessel subset implemented by this compiler.
// oracle: OPTIMAL 0 [enum]
range I1 = ...;
dvar boolean y5[I1][I1];
constraints {
  forall(i6 in I1) (true) != ((y5[i6, i6] < y5[i6][i6]));
}
