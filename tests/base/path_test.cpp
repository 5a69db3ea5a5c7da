/*
 * Table tests for the path helpers, each checked in both styles. In POSIX style only '/'
 * separates; in Windows style both '/' and '\' separate, and output uses '\'. The cases cover
 * cleaning, trimming, making absolute, splitting into components, collapsing, stripping, joining,
 * containment, root comparison and percent encoding of raw path bytes.
 */
#include "base/path.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorna {
namespace {

// One input with the result expected in each style.
struct PathCase {
  const char* text;
  const char* posix;
  const char* windows;
};

// Checks `f` on every case, in both styles.
template <class F>
void expect_in_both_styles(std::span<const PathCase> cases, F f) {
  // f takes the text and a style, so one table drives both calls.
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(f(c.text, PathStyle::posix), c.posix);
    EXPECT_EQ(f(c.text, PathStyle::windows), c.windows);
  }
}

TEST(PathTest, CleanRelPathKeepsInnerSeparatorsAndDropsOuterOnes) {
  // Separators at both ends are dropped, but inner runs are kept: "//a//b//" gives "a//b" in
  // POSIX, and in Windows style each inner slash becomes a backslash without merging. "./.." is
  // not resolved.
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
  expect_in_both_styles(cases, [](std::string_view text, PathStyle style) { return clean_rel_path(text, style); });
}

TEST(PathTest, TrimSeparatorsTouchesOnlyTheJoiningSeparator) {
  // POSIX style trims only '/' and Windows style trims only '\' at the ends, so "/a/b/" stays as
  // it is in Windows style.
  const PathCase cases[] = {
      {"", "", ""},
      {"/a/b/", "a/b", "/a/b/"},
      {"\\a\\b\\", "\\a\\b\\", "a\\b"},
      {"///", "", "///"},
      {"\\/x/\\", "\\/x/\\", "/x/"},
  };
  expect_in_both_styles(cases, [](std::string_view text, PathStyle style) { return trim_separators(text, style); });
}

TEST(PathTest, AbsolutePathCollapsesWithoutResolvingLinks) {
  struct Row {
    const char *path, *cwd, *posix, *windows;
  };
  // Dot segments are resolved as text, and .. stops at the root, so "/a/../../b" gives "/b". In
  // POSIX style a backslash is part of a name, so "\a\..\b" is one relative name joined to the
  // cwd.
  const Row rows[] = {
      {"/a/b", "/cwd", "/a/b", "\\a\\b"},
      {"a/b", "/cwd", "/cwd/a/b", "\\cwd\\a\\b"},
      {".", "/cwd", "/cwd", "\\cwd"},
      {"..", "/", "/", "\\"},
      {"../x", "/c/d", "/c/x", "\\c\\x"},
      {"//a//./b/", "/", "/a/b", "\\a\\b"},
      {"/a/../../b", "/", "/b", "\\b"},
      {"/", "/cwd", "/", "\\"},
      {"", "/cwd", "/cwd", "\\cwd"},
      {"a\\b", "/", "/a\\b", "\\a\\b"},
      {"\\a\\..\\b", "/cwd", "/cwd/\\a\\..\\b", "\\b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " in " + r.cwd);
    EXPECT_EQ(absolute_path(r.path, r.cwd, PathStyle::posix), r.posix);
    EXPECT_EQ(absolute_path(r.path, r.cwd, PathStyle::windows), r.windows);
  }
}

TEST(PathTest, NextComponentSkipsEmptyOnes) {
  struct Row {
    const char* text;
    std::vector<std::string> posix, windows;
  };
  // A share-like prefix splits into its names in Windows style but is a single component in POSIX
  // style.
  const Row rows[] = {
      {"", {}, {}},
      {"///", {}, {}},
      {"a", {"a"}, {"a"}},
      {"//a//b/", {"a", "b"}, {"a", "b"}},
      {"\\srv\\shr/x", {"\\srv\\shr", "x"}, {"srv", "shr", "x"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    for (PathStyle style : {PathStyle::posix, PathStyle::windows}) {
      std::vector<std::string> got;
      size_t pos = 0;
      // next_component advances pos and returns an empty view when no component is left, which
      // ends the loop.
      for (std::string_view c; !(c = next_component(r.text, pos, style)).empty();) got.emplace_back(c);
      EXPECT_EQ(got, style == PathStyle::posix ? r.posix : r.windows);
    }
  }
}

TEST(PathTest, CollapseStripAndJoin) {
  struct Row {
    const char* text;
    const char *collapsed_posix, *collapsed_windows;
    const char *stripped_posix, *stripped_windows;
    const char *joined_posix, *joined_windows;  // text joined with "x"
  };
  // Collapsing keeps a single leading separator and drops trailing ones, and stripping turns "/"
  // into "". Joining strips trailing separators and then adds one separator of the style, so ""
  // joined with x gives "/x".
  const Row rows[] = {
      {"", "", "", "", "", "/x", "\\x"},
      {"/", "/", "\\", "", "", "/x", "\\x"},
      {"///", "/", "\\", "", "", "/x", "\\x"},
      {"//a//b/", "/a/b", "\\a\\b", "//a//b", "//a//b", "//a//b/x", "//a//b\\x"},
      {"/home/", "/home", "\\home", "/home", "/home", "/home/x", "/home\\x"},
      {"a\\/b\\", "a\\/b\\", "a\\b", "a\\/b\\", "a\\/b", "a\\/b\\/x", "a\\/b\\x"},
      {"./a/../", "./a/..", ".\\a\\..", "./a/..", "./a/..", "./a/../x", "./a/..\\x"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(collapse_separators(r.text, PathStyle::posix), r.collapsed_posix);
    EXPECT_EQ(collapse_separators(r.text, PathStyle::windows), r.collapsed_windows);
    EXPECT_EQ(strip_trailing_separators(r.text, PathStyle::posix), r.stripped_posix);
    EXPECT_EQ(strip_trailing_separators(r.text, PathStyle::windows), r.stripped_windows);
    EXPECT_EQ(join_path(r.text, "x", PathStyle::posix), r.joined_posix);
    EXPECT_EQ(join_path(r.text, "x", PathStyle::windows), r.joined_windows);
  }
  std::string out = "keep:";
  // append_joined appends to what out already holds.
  append_joined(out, "/", "etc");
  EXPECT_EQ(out, "keep:/etc");
}

TEST(PathTest, PathWithinHoldsAtSeparatorBoundariesOnly) {
  struct Row {
    const char *path, *base;
    bool posix, windows;
  };
  // Containment holds only at a separator boundary and is case-sensitive. An empty or relative
  // path is never inside, and an empty base contains nothing. "/data\x" is inside "/data" only in
  // Windows style.
  const Row rows[] = {
      {"/home", "/home/", true, true},
      {"/home/", "/home", true, true},
      {"/home/x", "/home", true, true},
      {"/home//x/", "/home/", true, true},
      {"/home2", "/home/", false, false},
      {"/home2", "/home", false, false},
      {"/hom", "/home/", false, false},
      {"/Home/x", "/home", false, false},
      {"/anything", "/", true, true},
      {"/", "/", true, true},
      {"", "/", false, false},
      {"relative", "/", false, false},
      {"/x", "", false, false},
      {"c:\\a\\b", "c:\\a", false, true},
      {"c:\\a", "c:\\a\\", false, true},
      {"c:\\ab", "c:\\a", false, false},
      {"/data\\x", "/data", false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.path) + " in " + r.base);
    EXPECT_EQ(path_within(r.path, r.base, PathStyle::posix), r.posix);
    EXPECT_EQ(path_within(r.path, r.base, PathStyle::windows), r.windows);
  }
}

TEST(PathTest, SameRootIgnoresTrailingSlashesOnly) {
  struct Row {
    const char *a, *b;
    bool same;
  };
  // Roots compare equal after trailing slashes go, so "/", "//" and "" are one root; letter case
  // and deeper paths differ. Each pair is checked both ways.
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

TEST(PathTest, PercentFormCarriesEveryByteAndRefusesBrokenEscapes) {
  struct Row {
    std::string bytes, text;
  };
  // '/' and unreserved characters pass through; every other byte, valid UTF-8 or not, becomes %XX
  // in upper case, so "%" becomes %25.
  const Row rows[] = {
      {"/a b/c-d_e.f~g", "/a%20b/c-d_e.f~g"},
      {"/\xFF", "/%FF"},                                     // a lone 0xFF byte
      {"/\xC7\xD1\xB1\xDB.txt", "/%C7%D1%B1%DB.txt"},        // CP949 for 한글
      {"/\xED\x95\x9C", "/%ED%95%9C"},                       // UTF-8 is encoded too
      {"/100%/#?", "/100%25/%23%3F"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(percent_encode_path(r.bytes), r.text);
    EXPECT_EQ(percent_decode_path(r.text), r.bytes);
  }
  std::string every;
  // Every byte value except zero survives an encode and decode round trip.
  for (int b = 1; b < 256; ++b) every += static_cast<char>(b);
  EXPECT_EQ(percent_decode_path(percent_encode_path(every)), every);
  // Decoding also accepts lower-case hex.
  EXPECT_EQ(percent_decode_path("/%ff%c7"), std::string("/\xFF\xC7"));

  // A truncated escape, a non-hex digit or an escaped zero byte makes decoding fail.
  for (const char* broken : {"/%", "/%2", "/%G0", "/%0g", "/a%00b"}) {
    SCOPED_TRACE(broken);
    EXPECT_EQ(percent_decode_path(broken), std::nullopt);
  }
}

}  // namespace
}  // namespace vorna
