/*
 * Tests the logger tree, inherited levels and propagation, lazy messages and format directives.
 * Loggers live in a registry that outlasts a test, so the tests that create named loggers use
 * separate prefixes, and a ListHandler collects the lines to compare.
 */
#include "tessel/pylog/pylog.h"

#include <gtest/gtest.h>

namespace tessel::logging {
namespace {

TEST(Logging, HierarchyBuiltInAnyOrder) {
  Logger& root = getLogger();
  EXPECT_EQ(&root, &getLogger("root"));
  EXPECT_EQ(root.name(), "root");
  EXPECT_EQ(root.level, WARNING);
  // The deepest name comes first, so its parent starts as the root and moves to each nearer
  // ancestor as that one is created.
  Logger& c = getLogger("h1.b.c");
  EXPECT_EQ(c.parent(), &root);
  Logger& a = getLogger("h1");
  EXPECT_EQ(c.parent(), &a);
  Logger& b = getLogger("h1.b");
  EXPECT_EQ(c.parent(), &b);
  EXPECT_EQ(b.parent(), &a);
  EXPECT_EQ(&getLogger("h1.b.c"), &c);
  // "h1.bc" begins with the text "h1.b" but is not below it, since the prefix is matched with its
  // dot.
  Logger& other = getLogger("h1.bc");
  EXPECT_EQ(other.parent(), &a);
}

TEST(Logging, EffectiveLevelAndPropagation) {
  // The switch is global and stays off after this test; it keeps the error logged without a
  // handler below off stderr.
  set_last_resort_enabled(false);
  Logger& parent = getLogger("p1");
  Logger& child = getLogger("p1.child");
  EXPECT_EQ(child.getEffectiveLevel(), WARNING);  // from the root
  EXPECT_FALSE(child.isEnabledFor(INFO));
  EXPECT_FALSE(child.hasHandlers());

  auto h = std::make_shared<ListHandler>();
  parent.addHandler(h);
  parent.addHandler(h);  // added once
  EXPECT_TRUE(child.hasHandlers());
  child.info("dropped");  // below the inherited WARNING
  child.warning("kept");
  parent.setLevel(DEBUG);
  child.debug(std::string("now on"));
  ASSERT_EQ(h->lines.size(), 2u);
  EXPECT_EQ(h->lines[0], "[WARNING] p1.child: kept");
  EXPECT_EQ(h->lines[1], "[DEBUG] p1.child: now on");

  h->level = ERROR;
  child.warning("below the handler's level");
  EXPECT_EQ(h->lines.size(), 2u);
  h->level = NOTSET;

  child.propagate = false;
  child.error("stops here");
  EXPECT_FALSE(child.hasHandlers());
  EXPECT_EQ(h->lines.size(), 2u);
  child.propagate = true;
  // The child's own CRITICAL hides the parent's DEBUG, so the error is refused before a handler
  // sees it.
  child.setLevel(CRITICAL);
  child.error("child's own level wins");
  EXPECT_EQ(h->lines.size(), 2u);
  parent.removeHandler(h);
  EXPECT_FALSE(child.hasHandlers());
}

TEST(Logging, LazyMessageBuiltOnlyWhenOn) {
  Logger& l = getLogger("lazy1");
  auto h = std::make_shared<ListHandler>();
  l.addHandler(h);
  int calls = 0;
  auto make = [&] {
    ++calls;
    return std::string("built");
  };
  // lazy1 inherits WARNING from the root, so neither call runs make.
  l.debug(make);
  l.info(make);
  EXPECT_EQ(calls, 0);
  l.setLevel(DEBUG);
  l.debug(make);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(h->lines.size(), 1u);
  EXPECT_EQ(h->lines[0], "[DEBUG] lazy1: built");
  l.disabled = true;
  l.error(make);
  EXPECT_EQ(calls, 1);
}

TEST(Logging, FormatDirectives) {
  // The message looks like a directive and must come out unchanged.
  LogRecord r{"fmt.x", 20, level_name(20), "50% done %(name)s"};
  struct Case {
    const char* format;
    const char* want;
  };
  const Case cases[] = {
      {kDefaultFormat, "[INFO] fmt.x: 50% done %(name)s"},
      {"%(levelname)-8s|%(name)8s|%(levelno)d", "INFO    |   fmt.x|20"},
      {"%(name).3s %% %(asctime)s", "fmt % %(asctime)s"},
  };
  for (const auto& c : cases) {
    ListHandler h(c.format);
    EXPECT_EQ(h.format(r), c.want) << c.format;
  }
  EXPECT_EQ(level_name(15), "Level 15");
  EXPECT_EQ(level_name(CRITICAL), "CRITICAL");
}

}  // namespace
}  // namespace tessel::logging
