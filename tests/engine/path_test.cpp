/*
 * Table tests for three path helpers, each run on the same text under PathStyle::posix and
 * PathStyle::windows. Under posix only '/' acts as a separator. The windows results of
 * clean_rel_path treat both '/' and '\' as separators and write '\'. same_root is checked with its
 * arguments in both orders.
 */
#include "engine/path.h"

#include <gtest/gtest.h>

#include <string>

namespace vorna::engine {
namespace {

// One input together with the expected result for each style.
struct PathCase {
  const char* text;
  const char* posix;
  const char* windows;
};

TEST(PathTest, CleanRelPathKeepsInnerSeparatorsAndDropsOuterOnes) {
  // The expected results drop leading and trailing separators, keep inner ones even when doubled
  // (each one rewritten as '\' for windows), and leave '.' and '..' as they are.
  const PathCase cases[] = {
      {"", "", ""},
      {"a", "a", "a"},
      {"/a/b/", "a/b", "a\\b"},
      {"//a//b//", "a//b", "a\\\\b"},
      {"a\\b", "a\\b", "a\\b"},
      {"\\a\\", "\\a\\", "a"},
      {"/", "", ""},
      {"\\/\\", "\\/\\", ""},
      {"./..", "./..", ".\\.."},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clean_rel_path(c.text, PathStyle::posix), c.posix);
    EXPECT_EQ(clean_rel_path(c.text, PathStyle::windows), c.windows);
  }
}

TEST(PathTest, TrimSeparatorsTouchesOnlyTheJoiningSeparator) {
  // Only the style's own separator is trimmed: under windows, "/a/b/" stays whole, while "\\/x/\\"
  // loses only its outer backslashes.
  const PathCase cases[] = {
      {"", "", ""},
      {"/a/b/", "a/b", "/a/b/"},
      {"\\a\\b\\", "\\a\\b\\", "a\\b"},
      {"///", "", "///"},
      {"\\/x/\\", "\\/x/\\", "/x/"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_separators(c.text, PathStyle::posix), c.posix);
    EXPECT_EQ(trim_separators(c.text, PathStyle::windows), c.windows);
  }
}

TEST(PathTest, SameRootIgnoresTrailingSlashesOnly) {
  struct Row {
    const char *a, *b;
    bool same;
  };
  // Trailing slashes are ignored, so "/" equals both "//" and "". Case differences and one root
  // being a prefix of the other still make the roots differ.
  const Row rows[] = {
      {"/home/", "/home", true},   {"/", "//", true},           {"/", "", true},
      {"/home/", "/Home/", false}, {"/home/", "/home2/", false}, {"/mnt/a", "/mnt/a/b", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " | " + r.b);
    EXPECT_EQ(same_root(r.a, r.b), r.same);
    EXPECT_EQ(same_root(r.b, r.a), r.same);
  }
}

}  // namespace
}  // namespace vorna::engine
