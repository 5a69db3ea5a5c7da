#include "engine/batch_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::engine {
namespace {

// Paths that share bytes with the one before at every kind of boundary:
// each must land on the node of its own components, the same one that
// find gives and that another spelling of the same components gives.
TEST(BatchPaths, EachPathLandsOnTheNodeOfItsComponents) {
  const struct {
    std::string path, components;
  } rows[] = {
      {"a/bc", "a/bc"},       {"a/bcd", "a/bcd"},    {"a/bc/d", "a/bc/d"}, {"a/b", "a/b"},
      {"a/bc", "a/bc"},       {"a//bc/", "a/bc"},    {"a/bc/d/", "a/bc/d"}, {"/a/bc/de", "a/bc/de"},
      {"a/bc/d", "a/bc/d"},   {"", ""},              {"a", "a"},           {"ab", "ab"},
      {"a/bc/d/e/f", "a/bc/d/e/f"}, {"a/bc/d/e", "a/bc/d/e"}, {"x/bc/d", "x/bc/d"},
  };
  BatchPaths paths;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const uint32_t n = paths.add(row.path);
    EXPECT_EQ(paths.path(n), row.components);
    EXPECT_EQ(paths.find(row.components), n);
    const auto slashes = std::count(row.components.begin(), row.components.end(), '/');
    EXPECT_EQ(paths[n].depth, row.components.empty() ? 0u : static_cast<uint32_t>(slashes) + 1);
  }
  EXPECT_EQ(paths.find("a/bc/zz"), BatchPaths::none);
  EXPECT_EQ(paths.child(paths.find("a"), "bcd"), paths.find("a/bcd"));
}

}  // namespace
}  // namespace vorna::engine
