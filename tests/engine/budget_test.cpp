/*
 * Tests IoBudget, which caps how many holders each BudgetKey may have at once. register_limit can
 * only lower a key's limit; acquire blocks until every listed key has room and then takes all of
 * them together; the returned BudgetGuard gives the slots back when its last owner is destroyed.
 * PendingAcquire runs an acquire on another thread so a test can see whether it is blocked, and
 * the final test checks that the limits hold under contention.
 */
#include "engine/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vorna::engine {
namespace {

constexpr BudgetKey disk0{0, 0}, disk1{0, 1}, vol7{1, 7};

// Starts acquire(keys) on another thread; got() tells whether it returned.
class PendingAcquire {
 public:
  // keys is captured by value because the constructor's argument is gone once the constructor
  // returns.
  PendingAcquire(IoBudget& budget, std::vector<BudgetKey> keys)
      : thread_([this, &budget, keys] {
          // The guard lives until let_go_ is set, so the slot stays taken while the test checks
          // other waiters.
          BudgetGuard g = budget.acquire(keys);
          got_ = true;
          while (!let_go_) std::this_thread::yield();
        }) {}
  // let_go_ must be set before join, or join would wait forever on the thread's spin loop.
  ~PendingAcquire() {
    let_go_ = true;
    thread_.join();
  }
  // Gives a blocked acquire time to return wrongly; never asserts on time.
  bool got_after_a_while() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return got_;
  }
  void wait_until_got() {
    while (!got_) std::this_thread::yield();
  }

 private:
  std::atomic<bool> got_{false}, let_go_{false};
  // Declared after the atomics, so they are initialized before the thread that reads them starts.
  std::thread thread_;
};

TEST(IoBudget, RegistrationOnlyLowersLimits) {
  IoBudget b;
  const BudgetKey keys[] = {disk0, disk1};
  b.register_limit(keys, 6);
  b.register_limit(std::span(keys, 1), 1);
  // Trace: disk0 goes 6, then 1, and stays 1 because 4 is higher; disk1 goes 6, then 4.
  b.register_limit(keys, 4);
  EXPECT_EQ(b.slot(disk0).limit, 1u);
  EXPECT_EQ(b.slot(disk1).limit, 4u);
  b.register_limit(std::span(&vol7, 1), 0);  // a degree of 0 counts as 1
  EXPECT_EQ(b.slot(vol7).limit, 1u);
  EXPECT_EQ(b.slot(BudgetKey{0, 99}).limit, 0u);  // absent reads as {0, 0}
}

TEST(IoBudget, EmptyKeyListNeverWaits) {
  IoBudget b;
  b.register_limit(std::span(&disk0, 1), 1);
  // With limit 1 and disk0 held, a nonempty acquire of disk0 would block here, so the empty
  // acquires below must return at once.
  BudgetGuard held = b.acquire(std::span(&disk0, 1));
  BudgetGuard a = b.acquire({});
  BudgetGuard c = b.acquire({});
  EXPECT_TRUE(a.keys().empty());
  EXPECT_EQ(b.slot(disk0).in_use, 1u);
}

TEST(IoBudget, UnregisteredKeyIsInsertedWithLimitOneAndHeld) {
  IoBudget b;
  std::optional<BudgetGuard> first(b.acquire(std::span(&vol7, 1)));
  EXPECT_EQ(b.slot(vol7).in_use, 1u);
  EXPECT_EQ(b.slot(vol7).limit, 1u);
  PendingAcquire second(b, {vol7});
  EXPECT_FALSE(second.got_after_a_while());
  first.reset();
  second.wait_until_got();
}

TEST(IoBudget, MultiDiskAcquireTakesNothingUntilEveryDiskHasRoom) {
  IoBudget b;
  const BudgetKey both[] = {disk0, disk1};
  b.register_limit(both, 1);
  std::optional<BudgetGuard> disk1_held(b.acquire(std::span(&disk1, 1)));
  PendingAcquire spanning(b, {disk0, disk1});
  EXPECT_FALSE(spanning.got_after_a_while());
  EXPECT_EQ(b.slot(disk0).in_use, 0u);  // waits holding nothing
  disk1_held.reset();
  spanning.wait_until_got();
  EXPECT_EQ(b.slot(disk0).in_use, 1u);
  EXPECT_EQ(b.slot(disk1).in_use, 1u);
}

TEST(IoBudget, LoweredLimitHoldsNewReadersUntilBelowIt) {
  IoBudget b;
  b.register_limit(std::span(&disk0, 1), 3);
  std::vector<BudgetGuard> held;
  for (int i = 0; i < 3; ++i) held.push_back(b.acquire(std::span(&disk0, 1)));
  b.register_limit(std::span(&disk0, 1), 2);
  PendingAcquire next(b, {disk0});
  held.pop_back();  // 2 held, limit 2: still full
  EXPECT_FALSE(next.got_after_a_while());
  held.pop_back();
  next.wait_until_got();
}

TEST(IoBudget, GuardReturnsSlotsWhileItsHolderUnwinds) {
  IoBudget b;
  const BudgetKey both[] = {disk0, vol7};
  b.register_limit(both, 1);
  EXPECT_THROW(
      {
        BudgetGuard g = b.acquire(both);
        BudgetGuard moved(std::move(g));  // released once, by its last owner
        throw std::runtime_error("read failed");
      },
      std::runtime_error);
  EXPECT_EQ(b.slot(disk0).in_use, 0u);
  EXPECT_EQ(b.slot(vol7).in_use, 0u);
}

// Readers of volumes on overlapping disks, keys in different orders: the
// limits hold at every moment and every reader gets through (no deadlock,
// no lost wake-up).
TEST(IoBudget, OverlappingKeySetsUnderContention) {
  IoBudget b;
  const BudgetKey d[] = {{0, 0}, {0, 1}, {0, 2}};
  b.register_limit(std::span(d, 1), 2);
  b.register_limit(std::span(d + 1, 2), 1);
  const std::vector<std::vector<BudgetKey>> sets = {
      {d[0]}, {d[0], d[1]}, {d[1], d[0]}, {d[2], d[1]}, {d[2]}, {}, {d[0], d[2]}};
  // One counter per key, indexed by BudgetKey::id, which is 0, 1 and 2 for the keys in d.
  std::atomic<int> holders[3] = {};
  std::atomic<bool> over_limit{false};
  std::atomic<uint64_t> done{0};
  constexpr int rounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        const auto& keys = sets[(t + i) % sets.size()];
        BudgetGuard g = b.acquire(keys);
        for (const BudgetKey& k : keys) {
          // Mirrors the registrations above: id 0 allows 2 holders, ids 1 and 2 allow 1 each.
          const int limit = k.id == 0 ? 2 : 1;
          // fetch_add returns the old value, so adding 1 gives the holder count including this
          // thread.
          if (holders[k.id].fetch_add(1) + 1 > limit) over_limit = true;
        }
        std::this_thread::yield();
        for (const BudgetKey& k : keys) holders[k.id].fetch_sub(1);
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(over_limit);
  // 12 threads times 2000 rounds is 24000 completions, which shows that no reader stayed blocked.
  EXPECT_EQ(done.load(), 12u * rounds);
  for (const BudgetKey& k : d) EXPECT_EQ(b.slot(k).in_use, 0u);
}

}  // namespace
}  // namespace vorna::engine
