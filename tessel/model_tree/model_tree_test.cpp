#include "tessel/model_tree/model_tree.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

Value decl(const char* type, const char* name, Value value) {
  Value d = Value::dict({{"type", type}, {"name", name}});
  if (!value.is_none()) d.set("value", value);
  return d;
}

TEST(ModelTree, InlineMergeIntoShallowCopy) {
  Value shared = Value::list({1, 2});
  Value data = Value::dict({{"n", 7}, {"s", shared}});
  Value ast = Value::dict({{"declarations", Value::list({
                                                decl("parameter_inline", "n", 3),            // data wins
                                                decl("parameter_inline", "m", 4),            // merged
                                                decl("parameter_inline", "m", 5),            // first wins
                                                decl("parameter_inline_indexed", "a", Value::list({1})),
                                                decl("parameter_external", "e", Value()),
                                            })}});
  Value copy = model_tree::data_copy_with_inline(ast, data);
  EXPECT_EQ(copy.repr(), "{'n': 7, 's': [1, 2], 'm': 4}");
  EXPECT_FALSE(copy.is(data));
  EXPECT_TRUE(copy.at("s").is(shared));  // shallow: same value objects
  EXPECT_EQ(data.repr(), "{'n': 7, 's': [1, 2]}");  // caller's mapping unchanged

  for (const Value& none_or_empty : {Value(), Value::dict()}) {
    Value fresh = model_tree::data_copy_with_inline(ast, none_or_empty);
    EXPECT_EQ(fresh.repr(), "{'n': 3, 'm': 4}");
  }
  EXPECT_EQ(model_tree::data_copy_with_inline(Value::dict(), data).repr(), data.repr());
}

TEST(ModelTree, MissingKeys) {
  Value no_value = Value::dict({{"declarations", Value::list({decl("parameter_inline", "p", Value())})}});
  EXPECT_THROW(model_tree::data_copy_with_inline(no_value, Value()), KeyError);
  EXPECT_EQ(model_tree::data_copy_with_inline(no_value, Value(), model_tree::MissingInlineValue::StoreNone).repr(),
            "{'p': None}");
  // The data's own value means the missing inline value is never read.
  EXPECT_EQ(model_tree::data_copy_with_inline(no_value, Value::dict({{"p", 1}})).repr(), "{'p': 1}");
  Value no_name =
      Value::dict({{"declarations", Value::list({Value::dict({{"type", "parameter_inline"}, {"value", 1}})})}});
  EXPECT_THROW(model_tree::data_copy_with_inline(no_name, Value()), KeyError);
}

TEST(ModelTree, FindDeclaration) {
  Value ast = Value::dict({{"declarations", Value::list({decl("typed_set", "S", Value()), decl("set_of_tuples", "S", Value()),
                                                         Value::dict({{"type", "dvar"}})})}});
  EXPECT_EQ(model_tree::find_declaration(ast, "S").at("type").as_str(), "typed_set");
  EXPECT_EQ(model_tree::find_declaration(ast, "S", {"set", "set_of_tuples"}).at("type").as_str(), "set_of_tuples");
  EXPECT_TRUE(model_tree::find_declaration(ast, "T").is_none());
  EXPECT_TRUE(model_tree::find_declaration(Value::dict(), "S").is_none());
  EXPECT_THROW(model_tree::declarations(Value::list()), TypeError);
}

}  // namespace
}  // namespace tessel
