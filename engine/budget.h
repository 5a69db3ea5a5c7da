// engine/budget.h: the per-disk I/O budget. Bounds how many folder reads run
// at once against one physical disk, across every collection in the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorna::engine {

// kind 0: id is a physical disk number (major << 20 | minor);
// kind 1: id is a volume's registry id, for a volume with no known disk.
struct BudgetKey {
  uint32_t kind = 0;
  uint32_t id = 0;
  friend bool operator==(const BudgetKey&, const BudgetKey&) = default;
};

struct BudgetKeyHash {
  size_t operator()(const BudgetKey& k) const noexcept {
    return std::hash<uint64_t>{}(uint64_t{k.kind} << 32 | k.id);
  }
};

struct BudgetSlot {
  uint64_t in_use = 0;  // slots held now
  uint64_t limit = 1;   // most holders at one time
};

class IoBudget;

// Holds one slot on each of its keys; gives them back exactly once when it
// ends (also while its holder unwinds). Move-only.
class BudgetGuard {
 public:
  BudgetGuard(BudgetGuard&& other) noexcept;
  BudgetGuard& operator=(BudgetGuard&&) = delete;
  BudgetGuard(const BudgetGuard&) = delete;
  BudgetGuard& operator=(const BudgetGuard&) = delete;
  ~BudgetGuard();

  [[nodiscard]] const std::vector<BudgetKey>& keys() const noexcept { return keys_; }

 private:
  friend class IoBudget;
  BudgetGuard(IoBudget* budget, std::vector<BudgetKey> keys) noexcept
      : budget_(budget), keys_(std::move(keys)) {}
  IoBudget* budget_;  // null once released or moved from
  std::vector<BudgetKey> keys_;
};

class IoBudget {
 public:
  // For each key: insert it with `limit` when absent, else lower its limit
  // to `limit` when that is smaller. Limits never rise. A limit of 0 counts
  // as 1.
  void register_limit(std::span<const BudgetKey> keys, uint64_t limit);

  // Blocks until every key has a free slot, then takes one on each in one
  // step (so overlapping key sets cannot deadlock). Never fails. A key never
  // registered is inserted with limit 1.
  [[nodiscard]] BudgetGuard acquire(std::span<const BudgetKey> keys);

  // The slot of a key as it stands now (for tests and status); absent keys
  // read as {0, 0}.
  [[nodiscard]] BudgetSlot slot(BudgetKey key) const;

 private:
  friend class BudgetGuard;
  void release(const std::vector<BudgetKey>& keys) noexcept;

  mutable std::mutex map_mu_;
  std::unordered_map<BudgetKey, BudgetSlot, BudgetKeyHash> slots_;  // guarded by map_mu_
  std::atomic<uint32_t> wake_seq_{0};  // changed by every release; waiters block on it
};

}  // namespace vorna::engine
