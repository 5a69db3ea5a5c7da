#include "engine/owed_removals.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorna::engine {
namespace {

TEST(OwedRemovals, AFolderGoneTakesTheRemovalsOwedInItAlong) {
  // The tree: t/a/b/c (watches 2..5). Each step owes a removal in a
  // folder, or drops a folder from the tree (deleted or moved away); what
  // is told at the end is what is still owed, with its folder's path now.
  struct Step {
    const char* folder;  // the folder, as a path below the root
    const char* name;    // the entry removed from it; none: the folder itself went
  };
  struct Row {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> told;  // "path/name", in order
    std::vector<bool> took_along;   // per drop: whether it took removals along
  };
  const Row rows[] = {
      {"a chain removed deepest first", {{"t/a/b/c", "f"}, {"t/a/b/c", nullptr}, {"t/a/b", "c"}}, {"t/a/b/c"}, {true}},
      {"its own removal owed once", {{"t/a/b", "c"}, {"t/a/b", "c"}}, {"t/a/b/c"}, {}},
      {"in two folders, one gone", {{"t/a", "x"}, {"t/a/b/c", "f"}, {"t/a/b", nullptr}}, {"t/a/x"}, {true}},
      {"nothing owed in the folder gone", {{"t/a", "x"}, {"t/a/b/c", nullptr}}, {"t/a/x"}, {false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WatchTree tree(1);
    std::vector<int32_t> dropped;
    uint32_t at = WatchTree::root;
    int32_t wd = 2;
    for (const char* n : {"t", "a", "b", "c"}) at = tree.add(at, n, wd++, dropped);
    const auto node = [&](std::string_view path) {
      uint32_t n = WatchTree::root;
      size_t pos = 0;
      while (pos <= path.size()) {
        const size_t slash = std::min(path.find('/', pos), path.size());
        n = tree.child(n, path.substr(pos, slash - pos));
        pos = slash + 1;
      }
      return n;
    };
    OwedRemovals owed;
    std::vector<bool> took;
    for (const Step& s : row.steps) {
      const uint32_t folder = node(s.folder);
      ASSERT_NE(folder, WatchTree::none) << s.folder;
      if (s.name != nullptr) {
        owed.owe(folder, s.name);
        continue;
      }
      std::vector<uint32_t> gone;
      tree.drop(folder, dropped, owed.owed_anywhere() ? &gone : nullptr);
      took.push_back(owed.take_along(gone));
    }
    owed.forget_gone(tree);
    std::vector<std::string> told;
    for (const OwedRemovals::Owed& o : owed.take()) {
      std::string path;
      tree.append_path(o.folder, path);
      told.push_back(path + "/" + o.name);
    }
    EXPECT_EQ(told, row.told);
    EXPECT_EQ(took, row.took_along);
    EXPECT_TRUE(owed.empty());
  }
}

}  // namespace
}  // namespace vorna::engine
