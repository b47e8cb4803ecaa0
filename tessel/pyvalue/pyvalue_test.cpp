#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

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
  // Large whole floats find the equal int key.
  d.set(int64_t{9210000000000000000}, "big");
  EXPECT_TRUE(d.contains(9.21e18));
  EXPECT_FALSE(d.contains(9.2100000000000010e18));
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

// A tuple sharing a list's items is a tuple like any other: never the list itself, equal and
// hashed as the tuple of the same items, a key that finds the copied tuple's entry.
TEST(Value, TupleSharingAListIsNotTheList) {
  const Value l = Value::list({1, "a"});
  const Value t = Value::tuple_sharing(l);
  EXPECT_TRUE(t.is_tuple());
  EXPECT_FALSE(t.is(l));
  EXPECT_FALSE(l.is(t));
  EXPECT_NE(t, l);
  EXPECT_EQ(t, Value::tuple({1, "a"}));
  EXPECT_EQ(t.hash(), Value::tuple({1, "a"}).hash());
  Value d = Value::dict();
  d.set(Value::tuple({1, "a"}), 7);
  ASSERT_NE(d.find(t), nullptr);
  EXPECT_EQ(d.at(t), Value(7));
  EXPECT_EQ(t.repr(), "(1, 'a')");
  EXPECT_EQ(Value::list({l, t}).repr(), "[[1, 'a'], (1, 'a')]");
}

// Random sets, erasures, look-ups, copies and reservations against a plain list of pairs searched
// by equality, from a few keys to thousands, so that small and large dicts, table growth and the
// table rebuilt after an erasure are all reached. Keys mix ints with their equal floats and bools,
// texts made afresh each time (never the same object) and tuples.
TEST(Value, DictMatchesAListOfPairs) {
  std::mt19937_64 rng{20261217};
  auto key_of = [&](uint64_t r, int range) -> Value {
    const auto k = static_cast<int64_t>(r % static_cast<uint64_t>(range));
    switch ((r >> 32) % 5) {
      case 0: return Value(k);
      case 1: return Value(static_cast<double>(k));
      case 2: return k < 2 ? Value(k == 1) : Value(static_cast<double>(k) + 0.5);
      case 3: return Value(std::string("key") + std::to_string(k));
      default: return Value::tuple({Value(k % 7), Value(std::to_string(k))});
    }
  };
  for (const int range : {3, 9, 40, 700}) {
    Value d = Value::dict();
    std::vector<std::pair<Value, Value>> model;
    auto model_find = [&](const Value& k) {
      for (size_t i = 0; i < model.size(); ++i)
        if (model[i].first == k) return static_cast<std::ptrdiff_t>(i);
      return std::ptrdiff_t{-1};
    };
    for (int step = 0; step < 8 * range + 200; ++step) {
      const uint64_t r = rng();
      const Value k = key_of(r >> 8, range);
      const int op = static_cast<int>(r % 16);
      if (op < 9) {
        d.set(k, Value(step));
        const std::ptrdiff_t i = model_find(k);
        if (i < 0)
          model.emplace_back(k, Value(step));
        else
          model[static_cast<size_t>(i)].second = Value(step);
      } else if (op < 12) {
        const std::ptrdiff_t i = model_find(k);
        ASSERT_EQ(d.erase(k), i >= 0) << k.repr();
        if (i >= 0) model.erase(model.begin() + i);
      } else if (op == 12) {
        d = d.copy();
      } else if (op == 13) {
        d.reserve(model.size() * 2 + 20);
      } else {
        const std::ptrdiff_t i = model_find(k);
        const Value* got = d.find(k);
        ASSERT_EQ(got != nullptr, i >= 0) << k.repr() << " in a dict of " << model.size();
        if (got != nullptr) { ASSERT_EQ(got->as_int(), model[static_cast<size_t>(i)].second.as_int()); }
      }
    }
    ASSERT_EQ(d.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_TRUE(d.entries()[i].first.is(model[i].first) || d.entries()[i].first == model[i].first);
      ASSERT_EQ(d.entries()[i].second.as_int(), model[i].second.as_int());
      ASSERT_TRUE(d.contains(model[i].first));
    }
  }
  // An unhashable key raises from every look-up, small dict or large.
  Value small = Value::dict({{"a", 1}});
  Value large = Value::dict();
  for (int i = 0; i < 100; ++i) large.set(i, i);
  for (const Value* d : {&small, &large}) {
    EXPECT_THROW((void)d->find(Value::list()), TypeError);
    EXPECT_THROW((void)d->find(Value::tuple({Value::list()})), TypeError);
    EXPECT_THROW((void)d->find(Value::dict()), TypeError);
  }
}

// A value assigned from a part of itself, whose only owner is the value being replaced: the part
// outlives the assignment, copied or moved.
TEST(Value, AssignedFromAPartOfItself) {
  for (const bool move : {false, true}) {
    Value v = Value::list({Value::list({1, Value("a")})});
    if (move)
      v = std::move(v.mutable_items()[0]);
    else
      v = v.items()[0];
    EXPECT_EQ(v.repr(), "[1, 'a']");
    Value d = Value::dict({{"k", Value::dict({{"t", Value(std::string("text"))}})}});
    if (move)
      d = std::move(d.at("k"));
    else
      d = d.at("k");
    EXPECT_EQ(d.repr(), "{'t': 'text'}");
  }
}

TEST(Value, EraseKeepsOrder) {
  Value d = Value::dict({{"a", 1}, {"b", 2}, {"c", 3}});
  EXPECT_TRUE(d.erase("a"));
  d.set("a", 4);
  EXPECT_EQ(d.repr(), "{'b': 2, 'c': 3, 'a': 4}");
  EXPECT_EQ(d.at("c").as_int(), 3);
}


TEST(Value, ContainerInsideItselfPrintsEllipsis) {
  Value l = Value::list({1});
  l.append(l);
  EXPECT_EQ(l.repr(), "[1, [...]]");
  Value d = Value::dict();
  d.set("self", d);
  EXPECT_EQ(d.repr(), "{'self': {...}}");
  EXPECT_THROW(json::dumps(l), ValueError);
  l.mutable_items().pop_back();  // break the cycle so the list can be freed
  d.erase("self");
}

TEST(Json, DumpsForms) {
  json::DumpOptions pretty{2, true, true, true};
  struct Case {
    Value v;
    json::DumpOptions opts;
    const char* want;
  };
  const std::vector<Case> cases = {
      {Value::dict({{"b", Value::list({1, Value::tuple({})})}, {"a", Value::dict()}}), pretty,
       "{\n  \"a\": {},\n  \"b\": [\n    1,\n    []\n  ]\n}"},
      {Value::dict({{2, 1}, {10, 2}, {1.5, 3}, {true, 4}, {Value(), 5}}), {}, "{\"2\": 1, \"10\": 2, \"1.5\": 3, \"true\": 4, \"null\": 5}"},
      {Value::dict({{10, 1}, {2, 2}}), pretty, "{\n  \"2\": 2,\n  \"10\": 1\n}"},
      {Value::list({std::nan(""), HUGE_VAL, -HUGE_VAL, 1e16, -0.0, 1e-5}), {}, "[NaN, Infinity, -Infinity, 1e+16, -0.0, 1e-05]"},
      // strict JSON: a value that is no number is null, a key stays quoted text
      {Value::dict({{"v", Value::list({std::nan(""), HUGE_VAL, -HUGE_VAL, 1.5})}, {HUGE_VAL, -HUGE_VAL}}),
       {std::nullopt, false, true, false, true, true},
       "{\"v\": [null, null, null, 1.5], \"Infinity\": null}"},
      {Value("\xc3\xa9\xf0\x9f\x98\x80\x7f\"\\\n"), {}, "\"\\u00e9\\ud83d\\ude00\\u007f\\\"\\\\\\n\""},
      {Value("\xc3\xa9\x7f\x01"), {std::nullopt, false, false}, "\"\xc3\xa9\x7f\\u0001\""},
      {Value::tuple({1, "a"}), {0}, "[\n1,\n\"a\"\n]"},
      // ints and floats sort by exact value
      {Value::dict({{std::numeric_limits<int64_t>::max(), 1}, {9.3e18, 2}, {int64_t{9007199254740993}, 3},
                    {9007199254740992.0, 4}, {-9.3e18, 5}, {std::numeric_limits<int64_t>::min(), 6}, {2.5, 7},
                    {2, 8}, {-2.5, 9}, {-3, 10}}),
       {std::nullopt, true},
       "{\"-9.3e+18\": 5, \"-9223372036854775808\": 6, \"-3\": 10, \"-2.5\": 9, \"2\": 8, \"2.5\": 7, "
       "\"9007199254740992.0\": 4, \"9007199254740993\": 3, \"9223372036854775807\": 1, \"9.3e+18\": 2}"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::dumps(c.v, c.opts), c.want) << c.v.repr();
}

// A dict as large as a solution's is sorted in parts and merged: its text keys must come out in
// the byte order of the keys, where keys share a long prefix, one is the start of another, or
// they differ only far into the text or in a byte above ASCII.
TEST(Json, DumpsLargeDictInKeyOrder) {
  std::vector<std::string> keys;
  for (int i = 0; i < 30000; ++i) {
    keys.push_back("x" + std::to_string(i));
    keys.push_back("x_shared_past_sixteen_bytes_" + std::to_string(i));
    keys.push_back("x\xc3\xa9" + std::to_string(i));
  }
  std::vector<std::string> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  Value d = Value::dict();
  for (size_t i = 0; i < shuffled.size(); ++i) d.set(Value(shuffled[i]), Value(static_cast<int64_t>(i % 3)));
  std::vector<size_t> order(shuffled.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return shuffled[a] < shuffled[b]; });
  std::string want = "{";
  for (size_t i : order) want += (want.size() > 1 ? ", \"" : "\"") + shuffled[i] + "\": " + std::to_string(i % 3);
  want += "}";
  EXPECT_EQ(json::dumps(d, {std::nullopt, true, false}), want);
  std::string pretty = "{";
  for (size_t i : order) pretty += (pretty.size() > 1 ? ",\n  \"" : "\n  \"") + shuffled[i] + "\": " + std::to_string(i % 3);
  pretty += "\n}";
  EXPECT_EQ(json::dumps(d, {2, true, false}), pretty);
  // Written in parts, a value that cannot be written still fails the whole text.
  d.set(Value(shuffled.back()), Value(std::nan("")));
  EXPECT_THROW(json::dumps(d, {std::nullopt, true, false, false, false}), ValueError);
}

TEST(Json, DumpsKeyErrors) {
  json::DumpOptions sorted{2, true, true, true};
  struct Case {
    Value v;
    json::DumpOptions opts;
    const char* message;
  };
  const Case cases[] = {
      {Value::dict({{"a", 1}, {1, 2}}), sorted, "'<' not supported between instances of 'int' and 'str'"},
      {Value::dict({{1, 2}, {"a", 1}}), sorted, "'<' not supported between instances of 'str' and 'int'"},
      {Value::dict({{Value::tuple({1, 2}), 1}}), sorted, "keys must be str, int, float, bool or None, not tuple"},
      {Value::dict({{Value::tuple({1, 2}), 1}}), {}, "keys must be str, int, float, bool or None, not tuple"},
  };
  for (const auto& c : cases) {
    try {
      json::dumps(c.v, c.opts);
      ADD_FAILURE() << "no error for " << c.v.repr();
    } catch (const TypeError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(Json, LoadsValuesAndErrors) {
  EXPECT_EQ(json::loads(" {\"a\": [1, 2.5, -0.0, 1e400, NaN, true, null, \"\\ud83d\\ude00\"], \"a\": 3, \"b\": {}} ").repr(),
            "{'a': 3, 'b': {}}");
  EXPECT_EQ(json::loads("[1, 2.5, -0.0, 1E400, -Infinity, \"\\ud83d\\ude00\\u00e9\"]").repr(),
            "[1, 2.5, -0.0, inf, -inf, '\xf0\x9f\x98\x80\xc3\xa9']");
  EXPECT_TRUE(json::loads("9223372036854775807").is_int());
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"", "Expecting value: line 1 column 1 (char 0)"},
      {"[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"\n\n  [1,\n x]", "Expecting value: line 4 column 2 (char 9)"},
      {"\"\xc3\xa9\" x", "Extra data: line 1 column 5 (char 4)"},
      {"\"a\\qb\"", "Invalid \\escape: line 1 column 3 (char 2)"},
      {"\"\\ud83d\\u12\"", "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"\"\t\"", "Invalid control character at: line 1 column 2 (char 1)"},
      {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"\xef\xbb\xbf" "1", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"9223372036854775808", "Integer out of 64-bit range: line 1 column 1 (char 0)"},
  };
  for (const auto& c : cases) {
    try {
      json::loads(c.text);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), c.message) << c.text;
    }
  }
  EXPECT_THROW(json::loads(std::string(5000, '[') + std::string(5000, ']')), RuntimeError);
}

TEST(PyParse, IntAndFloatOfText) {
  struct Case {
    const char* text;
    const char* as_int;    // repr of int(text), or the error message
    const char* as_float;  // repr of float(text), or the error message
  };
  const Case cases[] = {
      {" -3 ", "-3", "-3.0"},
      {"01", "1", "1.0"},
      {"1_000", "1000", "1000.0"},
      {"\xc2\xa0" "5\t", "5", "5.0"},
      {"1__0", "invalid literal for int() with base 10: '1__0'", "could not convert string to float: '1__0'"},
      {"_1", "invalid literal for int() with base 10: '_1'", "could not convert string to float: '_1'"},
      {"0x10", "invalid literal for int() with base 10: '0x10'", "could not convert string to float: '0x10'"},
      {"\x1c" "5", "invalid literal for int() with base 10: '\\x1c5'", "could not convert string to float: '\\x1c5'"},
      {"3.0", "invalid literal for int() with base 10: '3.0'", "3.0"},
      {".5", "invalid literal for int() with base 10: '.5'", "0.5"},
      {"1e3", "invalid literal for int() with base 10: '1e3'", "1000.0"},
      {"1.e1_0", "invalid literal for int() with base 10: '1.e1_0'", "10000000000.0"},
      {"-iNfInItY", "invalid literal for int() with base 10: '-iNfInItY'", "-inf"},
      {"NaN", "invalid literal for int() with base 10: 'NaN'", "nan"},
      {"1e400", "invalid literal for int() with base 10: '1e400'", "inf"},
      {"-1e-400", "invalid literal for int() with base 10: '-1e-400'", "-0.0"},
      {"", "invalid literal for int() with base 10: ''", "could not convert string to float: ''"},
      {"nan(1)", "invalid literal for int() with base 10: 'nan(1)'", "could not convert string to float: 'nan(1)'"},
  };
  for (const auto& c : cases) {
    std::string i, f;
    try {
      i = Value(py_int(c.text)).repr();
    } catch (const ValueError& e) {
      i = e.message();
    }
    try {
      f = float_repr(py_float(c.text));
    } catch (const ValueError& e) {
      f = e.message();
    }
    EXPECT_EQ(i, c.as_int) << c.text;
    EXPECT_EQ(f, c.as_float) << c.text;
  }
  EXPECT_FALSE(try_py_int("a1").has_value());
  EXPECT_THROW(py_int("99999999999999999999"), OverflowError);
  // int() shows at most 200 characters of the text's repr.
  try {
    py_int(std::string(300, 'a'));
  } catch (const ValueError& e) {
    EXPECT_EQ(e.message(), "invalid literal for int() with base 10: '" + std::string(199, 'a'));
  }
}

TEST(Utf8, DecodeErrorsReadAsPythons) {
  struct Case {
    std::string bytes;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"\xff", "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"ab\xc3", "'utf-8' codec can't decode byte 0xc3 in position 2: unexpected end of data"},
      {"\xe4\xb8", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"\xe4\xb8x", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xf0\x9f\x98x", "'utf-8' codec can't decode bytes in position 0-2: invalid continuation byte"},
      {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
      {"\xc0\x80", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(utf8_valid(c.bytes));
    try {
      utf8_decode(c.bytes);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_EQ(utf8_decode("\xf0\x9f\x98\x80").size(), 1u);
}

// Long ASCII runs are checked a word at a time: a sequence is judged alike wherever it falls
// against the word boundaries, and wherever the text ends.
TEST(Utf8, SequencesAreJudgedAtEveryOffsetInLongText) {
  const std::vector<std::string> bad = {"\xff", "\xc3", "\xe4\xb8", "\xe4\xb8x", "\xed\xa0\x80", "\xf0\x9f\x98", "\xc0\x80", "\x80"};
  const std::vector<std::string> good = {"\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\x7f"};
  for (size_t before = 0; before <= 24; ++before) {
    for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{17}}) {
      const std::string head(before, 'a'), tail(after, 'z');
      for (const std::string& b : bad) EXPECT_FALSE(utf8_valid(head + b + tail)) << before << " " << after;
      for (const std::string& g : good) {
        EXPECT_TRUE(utf8_valid(head + g + tail)) << before << " " << after;
        EXPECT_EQ(utf8_length(head + g + tail), before + 1 + after);
      }
      EXPECT_TRUE(utf8_valid(head + tail));
    }
  }
}

}  // namespace
}  // namespace tessel
