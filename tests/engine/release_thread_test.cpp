#include "engine/release_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorna::engine {
namespace {

// Tells, when destroyed, which thread destroyed it.
struct Tracked {
  struct Log {
    std::mutex mu;
    std::vector<std::thread::id> freed_by;  // guarded by mu
  };
  std::shared_ptr<Log> log;
  std::string payload = std::string(4096, 'x');  // a heap block, as a batch holds

  explicit Tracked(std::shared_ptr<Log> l) : log(std::move(l)) {}
  Tracked(Tracked&& o) noexcept = default;
  ~Tracked() {
    if (!log) return;  // moved from
    std::lock_guard lock(log->mu);
    log->freed_by.push_back(std::this_thread::get_id());
  }
};

// Everything handed over is freed exactly once, on another thread than the
// one that handed it over, and all of it by the time the owner is gone.
TEST(ReleaseThread, FreesEverythingHandedOverOffTheCallersThreadByItsEnd) {
  auto log = std::make_shared<Tracked::Log>();
  constexpr int rounds = 50, per_round = 20;
  {
    ReleaseThread release;
    for (int r = 0; r < rounds; ++r) {
      std::vector<Tracked> round;
      for (int i = 0; i < per_round; ++i) round.emplace_back(log);
      release.hand_over(std::move(round));
    }
    release.hand_over(Tracked(log));
  }
  std::lock_guard lock(log->mu);
  ASSERT_EQ(log->freed_by.size(), size_t{rounds * per_round + 1});
  for (const std::thread::id id : log->freed_by) EXPECT_NE(id, std::this_thread::get_id());
}

}  // namespace
}  // namespace vorna::engine
