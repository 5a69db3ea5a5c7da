#include "engine/watch_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorna::engine {
namespace {

std::string path_of(const WatchTree& t, uint32_t node) {
  std::string p;
  t.append_path(node, p);
  return p;
}

TEST(WatchTree, AFolderFiledOverTheFolderAboveItOutlivesIt) {
  // A stale table can hold the replacing folder below the one it replaces
  // (A/s renamed to A): A goes, s stays and takes its place.
  WatchTree t(1);
  std::vector<int32_t> dropped;
  const uint32_t a = t.add(WatchTree::root, "A", 2, dropped);
  const uint32_t s = t.add(a, "s", 3, dropped);
  (void)t.add(s, "deep", 4, dropped);
  t.attach(s, WatchTree::root, "A", dropped);
  EXPECT_EQ(dropped, std::vector<int32_t>{2});
  EXPECT_FALSE(t.alive(a));
  ASSERT_TRUE(t.alive(s));
  EXPECT_EQ(t.child(WatchTree::root, "A"), s);
  EXPECT_EQ(t.by_wd(3), s);
  EXPECT_EQ(path_of(t, t.by_wd(4)), "A/deep");
  t.recycle();
  EXPECT_EQ(t.folder_count(), 3u);  // the root, A (was s) and A/deep
}

}  // namespace
}  // namespace vorna::engine
