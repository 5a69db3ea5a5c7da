#include "engine/duplicates.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/largest.h"
#include "engine/query.h"
#include "tests/engine/hand_volume.h"

namespace vorna::engine {
namespace {

TEST(DuplicateGrouperTest, GroupKeys) {
  EXPECT_EQ(duplicate_group_key(1234, "abc"), "1234:616263");
  EXPECT_EQ(duplicate_group_key(0, ""), "0:");
  EXPECT_EQ(duplicate_group_key(7, "\xea\xb0\x80"), "7:eab080");
}

TEST(DuplicateGrouperTest, RunsCloseOnNameChangeAndKeepSizesOfTwoOrMore) {
  DuplicateGrouper g;
  g.add("a", 5, 1);
  g.add("readme.txt", 11, 2);
  g.add("readme.txt", 10, 3);
  g.add("readme.txt", 10, 4);
  g.add("readme.txt", 0, 5);
  g.add("readme.txt", 0, 6);
  g.add("readme.txt2", 10, 7);
  g.add("z", 1, 8);
  g.add("z", 1, 9);
  const auto groups = g.finish();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].group_key, duplicate_group_key(0, "readme.txt"));
  EXPECT_EQ(groups[0].members, (std::vector<uint32_t>{5, 6}));
  EXPECT_EQ(groups[1].group_key, duplicate_group_key(10, "readme.txt"));
  EXPECT_EQ(groups[1].members, (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(groups[2].group_key, "1:7a");
  EXPECT_EQ(groups[2].members, (std::vector<uint32_t>{8, 9}));
  EXPECT_TRUE(DuplicateGrouper().finish().empty());
}

}  // namespace
}  // namespace vorna::engine

namespace vorna::engine {
namespace {

// A view of hand-built volumes with empty layers.
std::shared_ptr<const QueryView> view_of(std::vector<CollectedVolume> volumes) {
  PublishedState state;
  uint32_t id = 1;
  for (CollectedVolume& v : volumes) {
    auto snapshot = std::make_shared<Snapshot>(build_snapshot(std::move(v), id));
    snapshot->generation = id++;
    state.views.push_back(Layer::create(std::move(snapshot)));
  }
  state.generation = id;
  return build_query_view(state);
}

std::vector<std::string> paths(const QueryView& view, const std::vector<uint32_t>& ids) {
  std::vector<std::string> out;
  for (uint32_t g : ids) out.push_back(describe_entry(view, g).path);
  return out;
}

TEST(FindDuplicatesTest, NamesAndKnownSizesOnly) {
  testing::HandVolume a("/a/");
  const uint32_t d = a.dir(0, "d");
  a.file(0, "Readme.TXT", {.size = 10, .file_id = 2});
  a.file(d, "README.txt", {.size = 10, .file_id = 3});
  a.file(d, "readme.txt", {.size = 11, .file_id = 4});
  a.file(0, "empty", {.size = 0, .file_id = 5});
  a.file(d, "empty", {.size = 0, .file_id = 6});
  a.file(0, "same", {.size = 0, .file_id = 7});
  a.dir(d, "same");                                         // a folder never joins
  a.file(0, "lost", {.size = unknown_u64, .file_id = 8});  // unknown sizes never
  a.file(d, "lost", {.size = unknown_u64, .file_id = 9});
  testing::HandVolume b("/b/");
  b.file(0, "README.TXT", {.size = 10, .file_id = 2});
  const auto view = view_of({b.take(), a.take()});
  const DuplicateGroups groups = find_duplicates(*view);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].group_key, "0:656d707479");
  EXPECT_EQ(paths(*view, groups[0].members), (std::vector<std::string>{"/a/d/empty", "/a/empty"}));
  EXPECT_EQ(groups[1].group_key, duplicate_group_key(10, "readme.txt"));
  EXPECT_EQ(paths(*view, groups[1].members),
            (std::vector<std::string>{"/a/d/README.txt", "/a/Readme.TXT", "/b/README.TXT"}));
  // Computed once per view.
  EXPECT_EQ(&duplicate_groups(*view), &duplicate_groups(*view));
  EXPECT_TRUE(find_duplicates(*view_of({})).empty());
}

TEST(LargestFilesTest, LimitZeroYieldsNothing) {
  testing::HandVolume a("/a/");
  a.file(0, "x", {.size = 10, .file_id = 2});
  a.file(0, "y", {.size = 10, .file_id = 3});
  const auto view = view_of({a.take()});
  EXPECT_TRUE(largest_files(*view, ResolvedScope::all(), 0).empty());
  EXPECT_EQ(paths(*view, largest_files(*view, ResolvedScope::all(), 1)), std::vector<std::string>{"/a/x"});
  EXPECT_TRUE(largest_files(*view_of({}), ResolvedScope::all(), 5).empty());
}

}  // namespace
}  // namespace vorna::engine
