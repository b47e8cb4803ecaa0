#include "tessel/scipy_backend_core/scipy_backend_core.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessel {
namespace {

TEST(SciPyCodeGeneratorBase, DataDictSharedOnlyWhenNonEmpty) {
  Value ast = Value::dict({{"declarations", Value::list()}});
  Value data = Value::dict({{"n", 3}});
  SciPyCodeGeneratorBase shared(ast, data);
  EXPECT_TRUE(shared.ast.is(ast));
  EXPECT_TRUE(shared.data_dict.is(data));
  shared.data_dict.set("m", 4);
  EXPECT_TRUE(data.contains("m"));

  Value empty = Value::dict();
  SciPyCodeGeneratorBase from_empty(ast, empty);
  SciPyCodeGeneratorBase from_none(ast);
  EXPECT_FALSE(from_empty.data_dict.is(empty));
  from_empty.data_dict.set("x", 1);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(from_none.data_dict.is_dict());
  EXPECT_EQ(from_none.data_dict.size(), 0u);
  EXPECT_FALSE(from_none.data_dict.is(from_empty.data_dict));
}

TEST(SciPyCodeGeneratorBase, FreshStatePerInstance) {
  SciPyCodeGeneratorBase a(Value::dict()), b(Value::dict());
  a.A_eq.append(1);
  a.tuple_types.set("T", Value::list());
  EXPECT_EQ(b.A_eq.size(), 0u);
  EXPECT_EQ(b.tuple_types.size(), 0u);
  EXPECT_EQ(a.results_varname, "results");
  EXPECT_EQ(a.indent_level, 0);
  EXPECT_TRUE(a.scipy_code_lines.empty() && a.var_names.empty() && a.var_indices.empty() && a.bounds.empty() &&
              a.c.empty() && a.integrality.empty());
  EXPECT_EQ(a.b_eq.size() + a.A_ub.size() + a.b_ub.size(), 0u);
}

TEST(SciPyCodeGeneratorBase, GenerateCodeIsAbstract) {
  SciPyCodeGeneratorBase base(Value::dict());
  base.scipy_code_lines.push_back("x = 1");
  try {
    base.generate_code();
    FAIL() << "no error";
  } catch (const NotImplementedError& e) {
    EXPECT_EQ(e.str(), "Subclasses must implement generate_code()");
  }
}

// The index must agree with a plain map through growth (rehashes), repeated keys, keys that share
// prefixes and keys longer than the short-string buffer.
TEST(ColumnIndex, AgreesWithAMapThroughGrowth) {
  ColumnIndex idx;
  std::unordered_map<std::string, int64_t> want;
  std::vector<std::string> order;
  for (int64_t i = 0; i < 5000; ++i) {
    std::string key = (i % 3 == 0 ? "x_" : i % 3 == 1 ? "flow_between_sites_" : "y[(") + std::to_string(i % 4000);
    auto [it, fresh] = idx.try_emplace(key, i);
    auto [wit, wfresh] = want.try_emplace(key, i);
    ASSERT_EQ(fresh, wfresh) << key;
    EXPECT_EQ(it->second, wit->second) << key;
    if (fresh) order.push_back(key);
  }
  ASSERT_EQ(idx.size(), want.size());
  for (const auto& [k, v] : want) {
    ASSERT_EQ(idx.count(k), 1u) << k;
    EXPECT_EQ(idx.at(k), v);
    EXPECT_EQ(idx.find(k)->first, k);
  }
  EXPECT_EQ(idx.count("x_4000"), 0u);
  EXPECT_EQ(idx.count(""), 0u);
  EXPECT_TRUE(idx.find("x") == idx.end());
  EXPECT_THROW(idx.at("nope"), std::out_of_range);
  std::vector<std::string> seen;
  for (const auto& [k, v] : idx) seen.emplace_back(k);
  EXPECT_EQ(seen, order);  // insertion order
}

// Runs of keys read from a table of names, mixed with keys the index copies, through growth: every
// key finds its value, a run stops at its first key already present (from either kind), the keys
// iterate in insertion order, and a value changed through the index leaves its key as it was.
TEST(ColumnIndex, KeysReadFromATableAgreeWithAMap) {
  ColumnIndex idx;
  ColumnNames names;
  std::unordered_map<std::string, int64_t> want;
  std::vector<std::string> order;
  for (int round = 0; round < 60; ++round) {
    // A run of names, its last key sometimes one that is taken already.
    const size_t first = names.size();
    const int len = 1 + (round * 37) % 400;
    for (int i = 0; i < len; ++i) names.push_back((round % 2 ? "flow_between_sites_" : "x_") + std::to_string(first + i));
    const bool clash = round % 5 == 4;
    if (clash) {
      names.pop_back();
      names.push_back(order[static_cast<size_t>(round) % order.size()]);
    }
    const size_t done = idx.insert_names(names, first, names.size() - first, static_cast<int64_t>(first));
    ASSERT_EQ(done, clash ? names.size() - first - 1 : names.size() - first) << round;
    for (size_t i = first; i < first + done; ++i) {
      want.emplace(names[i], static_cast<int64_t>(i));
      order.emplace_back(names[i]);
    }
    names.resize(first + done);
    // A key of its own, and a copy of a table key refused.
    const std::string own = "aux_" + std::to_string(round);
    ASSERT_TRUE(idx.try_emplace(own, -round).second);
    want.emplace(own, -round);
    order.push_back(own);
    EXPECT_FALSE(idx.try_emplace(names.back(), 0).second);
  }
  ASSERT_EQ(idx.size(), want.size());
  for (const auto& [k, v] : want) {
    ASSERT_EQ(idx.count(k), 1u) << k;
    EXPECT_EQ(idx.at(k), v) << k;
    EXPECT_EQ(idx.find(k)->first, k);
  }
  EXPECT_EQ(idx.count("x_" + std::to_string(names.size() + 1)), 0u);
  std::vector<std::string> seen;
  for (const auto& [k, v] : idx) seen.emplace_back(k);
  EXPECT_EQ(seen, order);
  idx.at(names[0]) = 99;
  EXPECT_EQ(idx.find(names[0])->first, names[0]);
  EXPECT_EQ(idx.at(names[0]), 99);
}

TEST(ColumnIndex, NumberedKeysAgreeWithTheirPositions) {
  // Runs over the decimal carries and from below zero, and runs with a key that is not the number
  // it stands at (entered by its text, as the keys after it).
  struct Case {
    int64_t n0;
    size_t count, odd;
    const char* odd_key;
  };
  for (const Case& c : {Case{-3, 120, SIZE_MAX, ""}, Case{7, 1100, SIZE_MAX, ""}, Case{95, 10, 6, "x_0101"},
                        Case{1, 30, 12, "x_13 "}, Case{9, 5, 1, "x_11"}}) {
    ColumnIndex idx;
    ColumnNames names;
    for (size_t i = 0; i < c.count; ++i) {
      if (i == c.odd) names.push_back(c.odd_key);
      else names.push_numbered("x_", c.n0 + static_cast<int64_t>(i));
    }
    // "x_11" comes twice in the last case: the second stops the run.
    const size_t want = std::string_view(c.odd_key) == "x_11" ? 2 : c.count;
    ASSERT_EQ(idx.insert_numbered(names, "x_", c.n0, 0, names.size()), want) << c.n0;
    for (size_t i = 0; i < want; ++i) EXPECT_EQ(idx.at(names[i]), static_cast<int64_t>(i)) << names[i];
    EXPECT_EQ(idx.size(), want);
    EXPECT_EQ(idx.count("x_" + std::to_string(c.n0 + static_cast<int64_t>(c.count))), 0u);
  }
}

TEST(ColumnIndex, NumberedKeysAppendedOneAtATime) {
  // As flag columns come: each key pushed, then entered; one taken already ("f_3", entered
  // first) is refused and taken back.
  for (const bool taken : {false, true}) {
    ColumnIndex idx;
    ColumnNames names;
    if (taken) {
      names.push_back("f_3");
      ASSERT_EQ(idx.insert_numbered(names, "f_", 3, 0, 1), 1u);
    }
    for (int64_t k = 0; k < 30; ++k) {
      names.push_numbered("f_", k);
      const size_t got = idx.insert_pushed(names, "f_", k);
      EXPECT_EQ(got, taken && k == 3 ? 0u : 1u) << k;
      if (!got) names.pop_back();
    }
    ASSERT_EQ(idx.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(idx.at(names[i]), static_cast<int64_t>(i)) << names[i];
    EXPECT_EQ(idx.count("f_30"), 0u);
  }
}

using Dims = std::vector<ColumnNames::NumberedDim>;

// The keys of a product as written one by one: the head's text, then each position's numbers.
std::vector<std::string> spelled_grid(const std::string& name, const Dims& dims) {
  std::vector<std::string> out;
  std::vector<size_t> pos(dims.size(), 0);
  for (bool more = true; more;) {
    std::string k = name;
    for (size_t d = 0; d < dims.size(); ++d) k += "_" + std::to_string(dims[d].lo + static_cast<int64_t>(pos[d]));
    out.push_back(k);
    more = false;
    for (size_t d = dims.size(); d-- > 0;) {
      if (++pos[d] < dims[d].size) {
        more = true;
        break;
      }
      pos[d] = 0;
    }
  }
  return out;
}

// A product laid out at once spells its keys as one by one, through decimal carries and below
// zero, after the keys already in the table and before those that come after.
TEST(ColumnNames, GridKeysSpellEveryPosition) {
  for (const Dims& dims : {Dims{{-3, 5}}, Dims{{8, 4}, {98, 4}}, Dims{{-1, 3}, {0, 1}, {9, 3}}, Dims{{1, 1}, {1, 1}},
                           Dims{{99, 2}, {-10, 12}}, Dims{{999999, 3}}}) {
    ColumnNames names = {"a", "b_1"};
    std::vector<std::string> want = {"a", "b_1"};
    for (const std::string& k : spelled_grid("x", dims)) want.push_back(k);
    names.push_grid("x_", dims);
    names.push_back("after");
    want.push_back("after");
    EXPECT_EQ(names, want) << want[2];
  }
}

// Keys numbered one after another, or not, as flag columns come.
TEST(ColumnNames, NumberedKeysInAnyOrder) {
  ColumnNames names;
  std::vector<std::string> want;
  for (const int64_t n : std::initializer_list<int64_t>{8, 9, 10, 11, 99, 100, 5, -2, -1, 0, 1, 2, 2, INT64_MIN,
                                                       INT64_MIN + 1, INT64_MAX}) {
    names.push_numbered("f_", n);
    want.push_back("f_" + std::to_string(n));
  }
  EXPECT_EQ(names, want);
  names.push_numbered(names[3], 7);  // a head read from the table itself
  EXPECT_EQ(names.back(), "f_117");
}

// A product's keys entered whole: each at its position, texts of other forms or outside the
// ranges at none. A key held already makes them go in one by one, up to the first that is taken.
TEST(ColumnIndex, GridKeysAgreeWithTheirPositions) {
  const Dims dims = {{-1, 3}, {9, 3}};
  struct Case {
    std::vector<std::string> before;  // keys entered first
    size_t want;                      // keys of the product that go in
  };
  for (const Case& c : {Case{{}, 9}, Case{{"x_0_10"}, 4}, Case{{"x_5_5", "x_1"}, 9}, Case{{"y_3", "x"}, 9},
                        Case{{"x_1_-1", "x_-1_9"}, 0}}) {
    ColumnIndex idx;
    const ColumnIndex& look = idx;  // lookups that store no entry (at() to assign would)
    ColumnNames names;
    for (const std::string& k : c.before) names.push_back(k);
    ASSERT_EQ(idx.insert_names(names, 0, names.size(), 0), names.size());
    const size_t first = names.size();
    names.push_grid("x_", dims);
    ASSERT_EQ(idx.insert_grid(names, "x_", dims, first), c.want) << c.before.size();
    for (size_t i = 0; i < first + c.want; ++i) EXPECT_EQ(look.at(names[i]), static_cast<int64_t>(i)) << names[i];
    if (c.want < 9) continue;
    for (const char* other : {"x_2_9", "x_-2_9", "x_0_12", "x_0_8", "x_0", "x_0_10_1", "x_00_10", "x_0_010", "x__10",
                              "x_-0_10", "x_0_10 ", "x_0__10", "x_+1_9", "x_1_9_"})
      EXPECT_EQ(idx.count(other), 0u) << other;
    // A later key of the product, by its text or as a run's number (the run starting just below
    // the product's numbers), is taken.
    names.push_back("x_1_11");
    EXPECT_EQ(idx.insert_names(names, names.size() - 1, 1, static_cast<int64_t>(names.size() - 1)), 0u);
    names.pop_back();
    names.push_numbered("x_1_", 8);
    EXPECT_EQ(idx.insert_pushed(names, "x_1_", 8), 1u);
    names.push_numbered("x_1_", 9);
    EXPECT_EQ(idx.insert_pushed(names, "x_1_", 9), 0u);
    names.pop_back();
    EXPECT_EQ(look.at("x_1_8"), static_cast<int64_t>(names.size() - 1));
  }
}

// Keys over one range go in as a run: a second range of the same head keeps clear of the first,
// and a product whose first row they are stops at its first key.
TEST(ColumnIndex, RangeKeysAsRuns) {
  ColumnIndex idx;
  const ColumnIndex& look = idx;
  ColumnNames names;
  struct Step {
    const char* head;
    Dims dims;
    size_t want;
  };
  for (const Step& s : {Step{"x_", {{1, 3}}, 3}, Step{"x_", {{4, 2}}, 2}, Step{"x_", {{5, 2}}, 0},
                        Step{"x_1_", {{-1, 3}}, 3}, Step{"x_", {{2, 2}, {0, 2}}, 4}, Step{"x_", {{1, 2}, {-1, 2}}, 0}}) {
    const size_t first = names.size();
    names.push_grid(s.head, s.dims);
    ASSERT_EQ(idx.insert_grid(names, s.head, s.dims, first), s.want) << s.head;
    names.resize(first + s.want);
  }
  ASSERT_EQ(idx.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(look.at(names[i]), static_cast<int64_t>(i)) << names[i];
  EXPECT_EQ(idx.count("x_6"), 0u);
  EXPECT_EQ(idx.count("x_1_2"), 0u);
}

TEST(ColumnIndex, AssignmentSubscriptAndClear) {
  ColumnIndex idx = {{"z", 0}, {"z_1", 1}};
  EXPECT_EQ(idx.at("z_1"), 1);
  idx["z_2"] = 7;
  idx["z"] = 3;
  EXPECT_EQ(idx.size(), 3u);
  EXPECT_EQ(idx.at("z"), 3);
  EXPECT_EQ(idx.at("z_2"), 7);
  idx.clear();
  EXPECT_TRUE(idx.empty());
  EXPECT_EQ(idx.count("z"), 0u);
  idx.reserve(100);
  idx["a"] = 1;
  EXPECT_EQ(idx.at("a"), 1);
}

// A bound keeps the kind of the value it was made from: the script prints 0, 0.0, None and True.
TEST(ColumnBound, KeepsTheKindOfItsValue) {
  struct Case {
    Value v;
    const char* repr;
  };
  for (const Case& c : {Case{Value(), "None"}, Case{Value(0), "0"}, Case{Value(-7), "-7"}, Case{Value(0.0), "0.0"},
                        Case{Value(2.5), "2.5"}, Case{Value(true), "True"}}) {
    const ColumnBound b(c.v);
    EXPECT_EQ(b.repr(), c.repr);
    EXPECT_EQ(b.value().repr(), c.v.repr());
    EXPECT_EQ(b.is_none(), c.v.is_none());
    if (!b.is_none()) { EXPECT_EQ(b.as_float(), c.v.as_float()); }
  }
  std::string value_error, bound_error;
  try {
    (void)Value().as_float();
  } catch (const TypeError& e) {
    value_error = e.str();
  }
  try {
    (void)ColumnBound().as_float();
  } catch (const TypeError& e) {
    bound_error = e.str();
  }
  EXPECT_EQ(bound_error, value_error);
  EXPECT_THROW(ColumnBound(Value("x")), TypeError);
}

}  // namespace
}  // namespace tessel
