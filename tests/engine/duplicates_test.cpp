#include "engine/duplicates.h"

#include <gtest/gtest.h>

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
