// unlisted refusal on highs: refusal: Error during solve/export: 'dict' object is not a sequence
// oracle: OPTIMAL 0 [enum]
tuple T2 { string k; string f1; string f2; }
{T2} I1 = {<"c", "b", "b">, <"b", "a", "b">, <"b", "a", "a">};
int c4[I1] = #[<"b", "a", "b">: 3, <"c", "b", "b">: 1, <"b", "a", "a">: 2]#;
subject to {
}
