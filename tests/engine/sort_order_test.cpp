/*
 * Tests sort_order, which returns a shared order of every entry but the root by name, size, path
 * or mtime, in either direction. It is checked against a reference that starts from the path order
 * and applies testing::reference_sort with the snapshot's keys and explicit rules for unknown
 * sizes and times. Other tests cover a root-only volume, a small hand-made case with unknown
 * values, and orders cached per snapshot and shared across threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "engine/snapshot.h"
#include "tests/engine/hand_volume.h"
#include "tests/engine/reference_order.h"

namespace vorna::engine {
namespace {

using testing::FileSpec;
using testing::HandVolume;

std::vector<std::string> names_of(const Snapshot& s, const SortOrder& order) {
  std::vector<std::string> out;
  for (EntryId e : order) out.emplace_back(s.name(e));
  return out;
}

// The reference: every entry but the root in path order, sorted plainly.
SortOrder reference(const Snapshot& s, SortKey key, bool desc) {
  // Starting from preorder without the root means that entries tying under a stable sort stay in
  // path order.
  SortOrder order(s.preorder.begin() + 1, s.preorder.end());
  auto size = [&](EntryId e) -> std::pair<bool, uint64_t> {  // (unknown, value)
    const FileObject& o = s.object_of(e);
    // A file's size is unknown when it is UINT64_MAX.
    if (!s.entry(e).is_dir) return {o.size == UINT64_MAX, o.size};
    const FolderAggregate& a = s.aggregate_of(e);
    // A folder with files has an unknown size only when every file's size is unknown; otherwise
    // its aggregate size is used.
    if (a.files > 0) return {a.size_unknown_files == a.files, a.size};
    // A folder without files is unknown only when its flags have a bit of 0x06 set and its
    // aggregate size is 0.
    return {(s.entry(e).flags & 0x06) != 0 && a.size == 0, a.size};
  };
  auto mtime = [&](EntryId e) -> std::pair<bool, uint64_t> {
    const uint64_t t = s.object_of(e).mtime;
    // An mtime of 0 or UINT64_MAX counts as unknown.
    return {t == 0 || t == UINT64_MAX, t};
  };
  testing::reference_sort(order, key, desc, [&](EntryId e) { return s.key(e); }, size, mtime);
  return order;
}

// One entry in 10 is a folder and one in 10 a denied folder that is never used as a parent, so it
// stays empty. Files get an unknown size or size 0 one time in 10 each, and an mtime of 0 or
// UINT64_MAX one time in 10 each.
Snapshot generated_snapshot(uint32_t entries, uint32_t seed) {
  static const char* const parts[] = {"a", "A", "b", "\u00e9", "e\u0301", "\u00df", "ss", "1", "x"};
  std::mt19937 rng(seed);
  HandVolume v;
  std::vector<uint32_t> folders{0};
  auto name = [&] {
    std::string s;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 3); i < n; ++i) s += parts[rng() % 9];
    return s;
  };
  for (uint32_t i = 0; i < entries; ++i) {
    const uint32_t parent = folders[rng() % folders.size()];
    switch (rng() % 10) {
      case 0:
        folders.push_back(v.dir(parent, name()));
        break;
      case 1:
        v.dir(parent, name(), FolderStatus::denied);
        break;
      default: {
        const uint32_t r = rng() % 10;
        const uint64_t size = r == 0 ? UINT64_MAX : r == 1 ? 0 : rng() % 50;
        const uint32_t t = rng() % 10;
        const uint64_t mtime = t == 0 ? 0 : t == 1 ? UINT64_MAX : rng() % 20;
        v.file(parent, name(), {.size = size, .mtime = mtime});
      }
    }
  }
  return build_snapshot(v.take(), 1);
}

TEST(SortOrder, MatchesAStableReferenceSort) {
  const Snapshot s = generated_snapshot(20'000, 11);
  for (SortKey key : {SortKey::Name, SortKey::Size, SortKey::Path, SortKey::Mtime}) {
    for (bool desc : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "key " << int(key) << " desc " << desc);
      const auto order = sort_order(s, key, desc);
      EXPECT_EQ(*order, reference(s, key, desc));
    }
  }
  // Path order has no ties, so the descending order is exactly the ascending one reversed.
  const auto up = sort_order(s, SortKey::Path, false), down = sort_order(s, SortKey::Path, true);
  EXPECT_TRUE(std::equal(up->begin(), up->end(), down->rbegin(), down->rend()));
  // The loop made 8 orders (4 keys × 2 directions) of 20,000 entries each; the two Path requests
  // above reuse cached orders and add nothing.
  EXPECT_EQ(s.memory().perms, 8u * sizeof(EntryId) * 20'000);
}

TEST(SortOrder, RootOnlyGivesEmptyOrders) {
  const Snapshot s = build_snapshot(HandVolume().take(), 1);
  for (SortKey key : {SortKey::Name, SortKey::Size, SortKey::Path, SortKey::Mtime}) {
    for (bool desc : {false, true}) EXPECT_TRUE(sort_order(s, key, desc)->empty());
  }
}

// p and q tie at size 5 and keep path order p, q in both directions, and unknown sizes and times
// go last in both directions.
TEST(SortOrder, SizesAndTimes) {
  HandVolume v;
  v.dir(0, "locked", FolderStatus::denied);
  const uint32_t holder = v.dir(0, "holder");
  v.dir(holder, "inner", FolderStatus::denied);
  v.file(0, "big", {.size = 900, .mtime = 0});
  v.file(0, "unknown", {.size = UINT64_MAX, .mtime = 30});
  v.file(0, "empty", {.size = 0, .mtime = 20});
  v.file(0, "p", {.size = 5, .mtime = UINT64_MAX});
  v.file(0, "q", {.size = 5, .mtime = 10});
  const Snapshot s = build_snapshot(v.take(), 1);
  struct Row {
    SortKey key;
    bool descending;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      // holder: no files, an unreadable subfolder -> known 0; inner and
      // locked: denied without files -> unknown.
      {SortKey::Size, true, {"big", "p", "q", "empty", "holder", "inner", "locked", "unknown"}},
      {SortKey::Size, false, {"empty", "holder", "p", "q", "big", "inner", "locked", "unknown"}},
      // Times 0 (the folders here) and u64::MAX are unknown: last, in path order.
      {SortKey::Mtime, true, {"unknown", "empty", "q", "big", "holder", "inner", "locked", "p"}},
      {SortKey::Mtime, false, {"q", "empty", "unknown", "big", "holder", "inner", "locked", "p"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << (row.key == SortKey::Size ? "size" : "mtime")
                                      << (row.descending ? " descending" : " ascending"));
    EXPECT_EQ(names_of(s, *sort_order(s, row.key, row.descending)), row.want);
  }
}

// Before any sort the cache is empty. Eight threads ask at once and the jthreads join at the end
// of the block, so got is complete afterwards. A later call returns the cached pointer itself, and
// the other direction is still not cached.
TEST(SortOrder, CachedAndSharedAcrossThreads) {
  const Snapshot s = generated_snapshot(3000, 5);
  EXPECT_EQ(cached_sort_order(s, SortKey::Name, false), nullptr);
  std::vector<std::shared_ptr<const SortOrder>> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] { got[i] = sort_order(s, SortKey::Name, false); });
    }
  }
  for (const auto& g : got) EXPECT_EQ(*g, *got[0]);
  const auto cached = cached_sort_order(s, SortKey::Name, false);
  ASSERT_NE(cached, nullptr);
  EXPECT_EQ(sort_order(s, SortKey::Name, false), cached) << "second ask, same order";
  EXPECT_EQ(cached_sort_order(s, SortKey::Name, true), nullptr);
}

}  // namespace
}  // namespace vorna::engine
