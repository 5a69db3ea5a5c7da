#include "engine/owed_removals.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorna::engine {
namespace {

TEST(OwedRemovals, AFolderGoneTakesTheRemovalsOwedInItAlong) {
  // The tree: t/a/b/c (watches 2..5). Each step owes a removal in a
  // folder, or drops a folder from the tree (deleted or moved away); what
  // is told at the end is what is still owed, with its folder's path now.
  enum class Op { owe, drop, replace, recycle, make };
  struct Step {
    const char* folder;  // the folder, as a path below the root
    const char* name;    // owe: the entry removed from it; replace: the folder filed over it
    Op op = Op::owe;
  };
  // drop: the folder went (deleted or moved away) and takes along what was
  // owed in it; replace: a folder moved over it drops it from the tree
  // without that; recycle: the read ends (forget_gone, then the tree hands
  // the dropped ids out again); make: a new folder is filed (at `folder`).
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
      // Ids of folders replaced while removals were owed in them are
      // handed to new folders: dropping those owes nothing.
      {"a folder replaced, its ids given to new folders that are dropped",
       {{"t/a/b/c", "f"},
        {"t/a/b", "g"},
        {"t/a/b", "t/x", Op::replace},
        {"", nullptr, Op::recycle},
        {"t/n1", nullptr, Op::make},
        {"t/n2", nullptr, Op::make},
        {"t/n1", nullptr, Op::drop},
        {"t/n2", nullptr, Op::drop}},
       {},
       {false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WatchTree tree(1);
    std::vector<int32_t> dropped;
    uint32_t at = WatchTree::root;
    int32_t wd = 2;
    for (const char* n : {"t", "a", "b", "c"}) at = tree.add(at, n, wd++, dropped);
    tree.add(tree.child(WatchTree::root, "t"), "x", wd++, dropped);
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
      if (s.op == Op::recycle) {
        owed.forget_gone(tree);
        tree.recycle();
        continue;
      }
      if (s.op == Op::make) {
        const std::string_view path(s.folder);
        const size_t slash = path.rfind('/');
        tree.add(node(path.substr(0, slash)), path.substr(slash + 1), wd++, dropped);
        continue;
      }
      const uint32_t folder = node(s.folder);
      ASSERT_NE(folder, WatchTree::none) << s.folder;
      if (s.op == Op::replace) {
        const std::string name(tree.name(folder));  // (the tree's names move as it files)
        tree.attach(node(s.name), tree.parent(folder), name, dropped);
        continue;
      }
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
