/*
 * Checks the mode selector through what it returns or throws: the concrete type behind the base
 * pointer, the data dict the constructor fills, and the errors for bad modes and arguments.
 */
#include "tessel/scipy_backend_factory/scipy_backend_factory.h"

#include <gtest/gtest.h>

#include "tessel/scipy_matrix_backend/scipy_matrix_backend.h"

namespace tessel {
namespace {

// The inline parameter m is the only entry the tree itself adds to a generator's data_dict.
Value tiny_tree() {
  return Value::dict({{"declarations", Value::list({Value::dict(
                                           {{"type", "parameter_inline"}, {"name", "m"}, {"value", 7}})})},
                      {"objective", Value::dict({{"type", "minimize"},
                                                 {"expression", Value::dict({{"type", "number"}, {"value", 0}})}})},
                      {"constraints", Value::list()}});
}

TEST(SciPyCodeGenerator, CscModeGivesTheMatrixGenerator) {
  Value data = Value::dict({{"n", 3}});
  // The first call leaves the mode out, so the default must behave as an explicit "csc" does.
  std::unique_ptr<SciPyCodeGeneratorBase> gens[] = {SciPyCodeGenerator(tiny_tree(), data),
                                                    SciPyCodeGenerator(tiny_tree(), data, Value("csc"))};
  for (auto& gen : gens) {
    auto* g = dynamic_cast<scipy::SciPyCSCCodeGenerator*>(gen.get());
    // A failed cast stops the test here, before g is dereferenced below.
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->data_dict.get("n"), Value(3));
    EXPECT_EQ(g->data_dict.get("m"), Value(7));
    EXPECT_FALSE(data.contains("m"));  // the caller's dict is not touched
  }
  auto g = SciPyCodeGenerator(tiny_tree());
  EXPECT_EQ(g->data_dict.repr(), "{'m': 7}");
}

TEST(SciPyCodeGenerator, UnknownModesAreRefusedBeforeTheTreeIsRead) {
  // The match is exact, with no trimming or case folding: " csc" keeps its space, hence two spaces
  // in its message.
  struct Case {
    Value mode;
    const char* message;
  } cases[] = {{Value("CSC"), "Unknown mode: CSC"},
               {Value(" csc"), "Unknown mode:  csc"},
               {Value(), "Unknown mode: None"},
               {Value(3), "Unknown mode: 3"}};
  for (const auto& c : cases) {
    try {
      SciPyCodeGenerator(Value(42), Value(), c.mode);  // the tree is not even a mapping
      FAIL() << "no error for " << c.mode.repr();
    } catch (const ValueError& e) {
      EXPECT_EQ(e.str(), c.message);
    }
  }
}

TEST(SciPyCodeGenerator, ConstructorArgumentKindsAreChecked) {
  // None is refused as a tree, though as data it is the accepted default.
  EXPECT_THROW(SciPyCodeGenerator(Value()), TypeError);
  EXPECT_THROW(SciPyCodeGenerator(tiny_tree(), Value::list()), TypeError);
}

}  // namespace
}  // namespace tessel
