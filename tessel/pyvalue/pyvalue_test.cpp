#include <gtest/gtest.h>

#include "tessel/pyvalue/pyvalue.h"

namespace tessel {
namespace {

TEST(Value, KeysCompareAsPython) {
  Value d = Value::dict();
  d.set(1, "a");
  d.set(1.0, "b");
  d.set(true, "c");
  d.set("1", "d");
  EXPECT_EQ(d.size(), 2u);
  EXPECT_EQ(d.repr(), "{1: 'c', '1': 'd'}");
  d.set(Value::tuple({1.0, 2.0}), 5);
  EXPECT_TRUE(d.contains(Value::tuple({1, 2})));
  EXPECT_THROW(d.at("missing"), KeyError);
  EXPECT_TRUE(d.get("missing").is_none());
  EXPECT_THROW(d.set(Value::list(), 1), TypeError);
}

TEST(Value, ReferenceSemanticsAndCopy) {
  Value a = Value::list({1, 2});
  Value b = a;
  b.append(3);
  EXPECT_EQ(a.size(), 3u);
  Value c = a.copy();
  c.append(4);
  EXPECT_EQ(a.size(), 3u);
  EXPECT_TRUE(a.is(b));
  EXPECT_FALSE(a.is(c));
}

TEST(Value, EraseKeepsOrder) {
  Value d = Value::dict({{"a", 1}, {"b", 2}, {"c", 3}});
  EXPECT_TRUE(d.erase("a"));
  d.set("a", 4);
  EXPECT_EQ(d.repr(), "{'b': 2, 'c': 3, 'a': 4}");
  EXPECT_EQ(d.at("c").as_int(), 3);
}

}  // namespace
}  // namespace tessel
