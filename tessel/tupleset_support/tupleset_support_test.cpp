/*
 * Checks how a named tuple set is resolved: an entry in the data is used when its shape is
 * accepted, otherwise the model's declarations are searched. The result is a list whose list items
 * and tuple literals, at any tested depth, have become tuples, while scalars pass through. Two
 * small builders make the syntax-tree values, a table compares results by their repr, and the
 * remaining tests cover object identity and the errors raised for malformed trees.
 */
#include "tessel/tupleset_support/tupleset_support.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

Value lit(std::initializer_list<Value> items) { return Value::dict({{"type", "tuple_literal"}, {"elements", Value::list(items)}}); }

Value tree(std::initializer_list<Value> decls) { return Value::dict({{"declarations", Value::list(decls)}}); }

TEST(TupleSetHelper, ReadsDataThenModel) {
  // The fallback value (9, 9) appears in no data entry, so a result of [(9, 9)] proves that the
  // model was read.
  const Value model = tree({Value::dict({{"type", "set_of_tuples"}, {"name", "S"}, {"value", Value::list({Value::list({9, 9})})}})});
  struct Case {
    const char* what;
    Value data_entry;  // None: no entry for "S"
    Value ast;
    const char* want;  // repr
  };
  // Only the outer container stays a list: the value [[1, [2, 3]]] gives [(1, (2, 3))]. In the row
  // where the first declaration wins, the first S has neither elements nor value and is passed
  // over, as is the set without a name; [[5]] then gives [(5,)] and the later 6 is not reached.
  const std::vector<Case> cases = {
      {"mapping with elements", Value::dict({{"elements", Value::list({Value::list({1, 2}), Value::list({3, 4})})}}), model,
       "[(1, 2), (3, 4)]"},
      {"list of literal nodes", Value::list({lit({1, "a"}), lit({2, "b"})}), model, "[(1, 'a'), (2, 'b')]"},
      {"nested literals", Value::dict({{"value", Value::list({Value::list({1, Value::list({2, 3})})})}}), model,
       "[(1, (2, 3))]"},
      {"literal node inside a literal", Value::list({lit({1, lit({2, Value::tuple({3})})})}), model, "[(1, (2, (3,)))]"},
      {"scalars stay scalars", Value::list({1, 2, 3}), model, "[1, 2, 3]"},
      {"elements before value", Value::dict({{"value", Value::list({1})}, {"elements", Value::list({2})}}), model, "[2]"},
      {"empty list, model not read", Value::list(), model, "[]"},
      {"tuple entry is ignored", Value::tuple({Value::list({1, 2})}), model, "[(9, 9)]"},
      {"mapping without keys is ignored", Value::dict({{"x", 1}}), model, "[(9, 9)]"},
      {"no data entry", Value(), model, "[(9, 9)]"},
      {"mapping element without elements kept", Value::list({Value::dict({{"a", 1}})}), model, "[{'a': 1}]"},
      {"set declaration", Value(),
       tree({Value::dict({{"type", "set"}, {"name", "S"}, {"elements", Value::list({Value::list({1, 2})})}})}), "[(1, 2)]"},
      {"other kinds are never read", Value(),
       tree({Value::dict({{"type", "set_of_tuples_external"}, {"name", "S"}, {"value", Value::list({1})}}),
             Value::dict({{"type", "typed_set"}, {"name", "S"}, {"value", Value::list({2})}})}),
       "[]"},
      {"first declaration with elements or value wins", Value(),
       tree({Value::dict({{"type", "set_of_tuples"}, {"name", "S"}}), Value::dict({{"type", "set"}}),
             Value::dict({{"type", "set_of_tuples"}, {"name", "S"}, {"value", Value::list({Value::list({5})})}}),
             Value::dict({{"type", "set"}, {"name", "S"}, {"value", Value::list({6})}})}),
       "[(5,)]"},
      {"duplicates and order kept", Value::list({Value::list({2}), Value::list({1}), Value::list({2})}), model,
       "[(2,), (1,), (2,)]"},
      {"no declarations", Value(), Value::dict(), "[]"},
  };
  for (const auto& c : cases) {
    Value data = Value::dict();
    if (!c.data_entry.is_none()) data.set("S", c.data_entry);
    // The repr taken before the call shows afterwards whether the lookup changed the caller's
    // data.
    std::string before = data.repr();
    Value got = TupleSetHelper::get_tuple_set("S", c.ast, data);
    EXPECT_EQ(got.repr(), c.want) << c.what;
    EXPECT_EQ(data.repr(), before) << c.what;
  }
}

TEST(TupleSetHelper, ResultIsNewAndScalarsAreShared) {
  Value inner = Value::dict({{"a", 1}});
  Value entry = Value::list({inner, 7});
  Value data = Value::dict({{"S", entry}});
  Value got = TupleSetHelper::get_tuple_set("S", Value::dict(), data);
  EXPECT_FALSE(got.is(entry));
  // A mapping without elements is handed on as the same object, so a change made through the
  // result would also reach the input.
  EXPECT_TRUE(got[0].is(inner));
  EXPECT_TRUE(TupleSetHelper::_to_tuple_recursive(Value::tuple({1, 2})) == Value::tuple({1, 2}));
  EXPECT_TRUE(TupleSetHelper::_to_tuple_recursive(Value()).is_none());
}

TEST(TupleSetHelper, FaultsOfTheInputsSurface) {
  // The data stays empty so that each call goes on to the malformed tree; an accepted entry for S
  // would end the lookup before it.
  Value data = Value::dict();
  EXPECT_THROW(TupleSetHelper::get_tuple_set("S", Value::list(), data), TypeError);
  EXPECT_THROW(TupleSetHelper::get_tuple_set("S", tree({Value(3)}), data), TypeError);
  Value bad = tree({Value::dict({{"type", "set"}, {"name", "S"}, {"elements", 5}})});
  EXPECT_THROW(TupleSetHelper::get_tuple_set("S", bad, data), TypeError);
}

}  // namespace
}  // namespace tessel
