#include "engine/batch_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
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

// A chain of `depth` folders of 255-byte names.
std::string chain(int depth) {
  std::string p;
  for (int i = 0; i < depth; ++i) p += (i ? "/" : "") + std::string(255, static_cast<char>('a' + i % 26));
  return p;
}

// The names are the tree's own: the text a path came from may go, and a
// chain shared by many paths costs its names once, not once a path.
TEST(BatchPaths, NamesAreHeldOnceAndOutliveTheTextTheyCameFrom) {
  const std::string deep = chain(100);
  BatchPaths paths;
  std::string text = deep;
  const uint32_t bottom = paths.add(text);
  const uint64_t with_chain = paths.memory();
  std::vector<uint32_t> leaves;
  for (int i = 0; i < 100; ++i) leaves.push_back(paths.add(deep + "/f" + std::to_string(i)));
  text.assign(text.size(), '/');
  EXPECT_EQ(paths.path(bottom), deep);
  EXPECT_EQ(paths.path(leaves[42]), deep + "/f42");
  EXPECT_EQ(paths.size(), 1u + 100 + 100);
  // Each path's leaf, and what the arrays keep in reserve: far from 100
  // copies of the chain.
  EXPECT_LT(paths.memory() - with_chain, 2 * deep.size() + 100 * (8 + BatchPaths::node_bytes) + 16384);
}

// Folding gives each path up to its folder, each folder once, and lets go
// of the names no change needs any more; what the batch names is the same
// after the tree is rebuilt, and the tree goes on taking paths.
TEST(ChangeSet, FoldingGivesPathsUpToTheirFoldersAndLetsTheirNamesGo) {
  const std::string deep = chain(20);
  ChangeSet c;
  for (int i = 0; i < 200; ++i) c.add_path(deep + "/" + std::string(200, 'x') + std::to_string(i));
  for (const char* p : {"top", "", "again/f"}) c.add_path(p);
  c.add_rename("r/from", "r/to");
  c.add_tree("t/new");
  c.add_folder("again");
  const size_t before = c.tree.size();
  c.fold_paths();
  EXPECT_TRUE(c.paths.empty());
  std::vector<std::string> folders = c.texts(c.folders);
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> want{"", "again", deep};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(folders, want);
  EXPECT_EQ(c.rename_texts(), (std::vector<std::pair<std::string, std::string>>{{"r/from", "r/to"}}));
  EXPECT_EQ(c.texts(c.trees), std::vector<std::string>{"t/new"});
  // The 200 leaves, "top" and "again/f" are gone with their names.
  EXPECT_EQ(c.tree.size(), before - 202);
  EXPECT_EQ(c.tree.find(deep + "/" + std::string(200, 'x') + "0"), BatchPaths::none);
  EXPECT_EQ(c.tree.find("top"), BatchPaths::none);
  EXPECT_FALSE(c.compact());  // nothing more to let go
  const size_t kept = c.tree.size();
  c.add_path(deep + "/later");
  EXPECT_EQ(c.tree.size(), kept + 1);
  EXPECT_EQ(c.texts(c.paths), std::vector<std::string>{deep + "/later"});
}

}  // namespace
}  // namespace vorna::engine
