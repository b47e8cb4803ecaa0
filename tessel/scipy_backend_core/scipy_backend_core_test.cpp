#include "tessel/scipy_backend_core/scipy_backend_core.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tessel
