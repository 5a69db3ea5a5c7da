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

TEST(WatchTree, IncompleteFoldersAreTakenFromTheSubtreeAskedForOnly) {
  WatchTree t(1);
  std::vector<int32_t> dropped;
  const uint32_t a = t.add(WatchTree::root, "a", 2, dropped);
  const uint32_t b = t.add(WatchTree::root, "b", 3, dropped);
  const uint32_t deep = t.add(t.add(a, "x", 4, dropped), "y", 5, dropped);
  const uint32_t gone = t.add(a, "gone", 6, dropped);
  t.mark_incomplete(deep);
  t.mark_incomplete(deep);  // once
  t.mark_incomplete(b);
  t.mark_incomplete(gone);
  t.drop(gone, dropped);
  std::vector<uint32_t> out;
  t.take_incomplete(a, out);
  EXPECT_EQ(out, std::vector<uint32_t>{deep});  // not b, not the dropped one
  out.clear();
  t.take_incomplete(a, out);
  EXPECT_TRUE(out.empty());  // taken already
  t.take_incomplete(WatchTree::root, out);
  EXPECT_EQ(out, std::vector<uint32_t>{b});
}

TEST(WatchTree, AFolderFiledOverAnotherTookItsNameUntilItMoves) {
  WatchTree t(1);
  std::vector<int32_t> dropped;
  const uint32_t first = t.add(WatchTree::root, "a", 2, dropped);
  EXPECT_FALSE(t.took_name(first));
  const uint32_t second = t.add(WatchTree::root, "a", 3, dropped);  // another folder under that name
  EXPECT_TRUE(t.took_name(second));
  t.attach(second, WatchTree::root, "b", dropped);
  EXPECT_FALSE(t.took_name(second));
}

}  // namespace
}  // namespace vorna::engine
