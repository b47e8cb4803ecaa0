// unlisted refusal on gurobi: refusal: Error during solve/export: Semantic Error (Line 3): Parameter 'c7' is declared float but its data holds 'c'.
// oracle: OPTIMAL 0 [enum]
tuple T6 { string k; string f1; }
{T6} I5 = {<"b", "a">, <"c", "e">};
float c7[I5] = ...;
constraints {
}
