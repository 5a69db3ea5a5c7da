/*
 * Tests the engine's par helpers. The range and index loops must visit each index of [begin, end)
 * exactly once and must never hand out an empty range. par::sort must give the same order as
 * std::sort when given a strict total order. An exception thrown inside a loop body or a
 * comparator must reach the caller.
 */
#include "engine/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorna::engine {
namespace {

TEST(Parallel, LoopsCoverTheirRangeExactlyOnce) {
  struct Row {
    size_t begin, end, grain;
  };
  // The rows cover an empty range, begin equal to end, a reversed range (7 to 3), a single index,
  // grain 0, a grain larger than the range, and 99999 indices split by 4096.
  const Row rows[] = {{0, 0, 1}, {5, 5, 3}, {7, 3, 1}, {0, 1, 1},   {3, 10, 0},
                      {0, 100, 7}, {10, 20, 100}, {1, 100000, 4096}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.begin) + ".." + std::to_string(r.end) + " grain " + std::to_string(r.grain));
    // The counters reach up to end, so indices below begin exist and must stay 0. An empty or
    // reversed range gets size 0, so no index may be touched at all.
    const size_t size = r.end > r.begin ? r.end : 0;
    std::vector<std::atomic<uint32_t>> by_range(size), by_index(size);
    std::atomic<uint32_t> empty_ranges{0};
    par::for_each_range(r.begin, r.end, r.grain, [&](size_t lo, size_t hi) {
      // A call with lo >= hi visits nothing, but it still counts as a failure.
      if (lo >= hi) ++empty_ranges;
      for (size_t i = lo; i < hi; ++i) ++by_range[i];
    });
    par::for_each_index(r.begin, r.end, [&](size_t i) { ++by_index[i]; });
    EXPECT_EQ(empty_ranges, 0u);
    for (size_t i = 0; i < size; ++i) {
      // For example, with begin 3 and end 10, indices 0 to 2 want 0 and indices 3 to 9 want 1.
      const uint32_t want = i >= r.begin ? 1 : 0;
      ASSERT_EQ(by_range[i], want) << "index " << i;
      ASSERT_EQ(by_index[i], want) << "index " << i;
    }
  }
}

// The engine's sorts break every tie, so any correct sort gives exactly the
// order of std::sort; many equal first fields make the tie-break work.
TEST(Parallel, SortGivesTheOrderOfStdSort) {
  struct Item {
    uint32_t key, tie;
    bool operator==(const Item&) const = default;
  };
  // tie is the item's original index, so no two items compare equal and every correct sort yields
  // one order.
  auto less = [](const Item& a, const Item& b) { return a.key != b.key ? a.key < b.key : a.tie < b.tie; };
  std::mt19937 rng(7);
  for (size_t n : {0, 1, 2, 3, 17, 1000, 100003}) {
    SCOPED_TRACE(n);
    // With 1 key, all keys are equal and the order rests only on tie; with 1000000, keys are
    // mostly distinct.
    for (uint32_t keys : {1u, 5u, 1000000u}) {
      std::vector<Item> items(n);
      for (size_t i = 0; i < n; ++i) items[i] = {static_cast<uint32_t>(rng() % keys), static_cast<uint32_t>(i)};
      std::shuffle(items.begin(), items.end(), rng);
      std::vector<Item> want = items;
      std::sort(want.begin(), want.end(), less);
      par::sort(items.begin(), items.end(), less);
      ASSERT_EQ(items, want) << keys << " distinct keys";
    }
  }
}

TEST(Parallel, AnExceptionOfABodyReachesTheCaller) {
  EXPECT_THROW(par::for_each_index(0, 1000,
                                   [](size_t i) {
                                     if (i == 500) throw std::runtime_error("body");
                                   }),
               std::runtime_error);
  std::vector<int> v(10000);
  // The values run from 10000 down to 1, so 1234 is present and some comparison must involve it
  // and throw.
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(v.size() - i);
  EXPECT_THROW(par::sort(v.begin(), v.end(),
                         [](int a, int b) {
                           if (a == 1234 || b == 1234) throw std::length_error("cmp");
                           return a < b;
                         }),
               std::length_error);
}

}  // namespace
}  // namespace vorna::engine
