/*
 * Counts, per key, how many guards hold a slot, under one mutex. acquire waits until no key of its
 * set is at its limit, raises every count in one step and returns a guard. The guard's end calls
 * release, which lowers the counts and bumps wake_seq_ so that sleeping acquirers check again.
 */
#include "engine/budget.h"

#include <utility>

namespace vorna::engine {

BudgetGuard::BudgetGuard(BudgetGuard&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), keys_(std::move(other.keys_)) {}

BudgetGuard::~BudgetGuard() {
  // A moved-from guard has a null budget and gives nothing back.
  if (budget_) budget_->release(keys_);
}

void IoBudget::register_limit(std::span<const BudgetKey> keys, uint64_t limit) {
  if (limit == 0) limit = 1;  // a zero limit would block every reader for good
  for (const BudgetKey& key : keys) {
    std::lock_guard lock(map_mu_);
    // An existing slot is kept, so limits only fall: registering 4 then 2 leaves 2, and 2 then 4
    // also leaves 2.
    auto [it, inserted] = slots_.try_emplace(key, BudgetSlot{0, limit});
    if (!inserted && limit < it->second.limit) it->second.limit = limit;
  }
}

BudgetGuard IoBudget::acquire(std::span<const BudgetKey> keys) {
  std::vector<BudgetKey> copy(keys.begin(), keys.end());  // allocated before locking
  std::unique_lock lock(map_mu_);
  if (!keys.empty()) {
    for (;;) {
      bool free = true;
      if (!slots_.empty()) {
        for (const BudgetKey& key : keys) {
          auto it = slots_.find(key);
          if (it != slots_.end() && it->second.in_use >= it->second.limit) {
            free = false;
            break;
          }
        }
      }
      if (free) break;
      // Read under the lock: a release changes the word only after it has
      // freed its slots under the same lock, so no wake-up is lost.
      const uint32_t seen = wake_seq_.load(std::memory_order_acquire);
      lock.unlock();
      // Returns at once if a release changed the word between unlock and this call.
      wake_seq_.wait(seen, std::memory_order_acquire);
      lock.lock();
    }
    for (const BudgetKey& key : keys) {
      auto [it, inserted] = slots_.try_emplace(key, BudgetSlot{0, 1});
      ++it->second.in_use;
    }
  }
  return BudgetGuard(this, std::move(copy));
}

void IoBudget::release(const std::vector<BudgetKey>& keys) noexcept {
  {
    std::lock_guard lock(map_mu_);
    if (!slots_.empty()) {
      for (const BudgetKey& key : keys) {
        auto it = slots_.find(key);
        if (it != slots_.end()) --it->second.in_use;
      }
    }
  }
  wake_seq_.fetch_add(1, std::memory_order_release);
  wake_seq_.notify_all();
}

BudgetSlot IoBudget::slot(BudgetKey key) const {
  std::lock_guard lock(map_mu_);
  auto it = slots_.find(key);
  // No registered key has limit 0, so {0, 0} marks an absent one.
  return it == slots_.end() ? BudgetSlot{0, 0} : it->second;
}

}  // namespace vorna::engine
