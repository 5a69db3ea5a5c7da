// The churn script's random operations, this time followed by the real
// change watch: the first collection gives every folder its watch, and
// after each round the events the watch delivered are applied. The index
// (layer over snapshot) must then equal a fresh collection of the tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/apply.h"
#include "engine/watch_changes.h"
#include "tests/support/churn_script.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/index_compare.h"

namespace vorna::engine {
namespace {

// A file made and deleted in the root after each round. The watch reads
// one folder tree's events in order, so once the mark's removal has been
// handed over, so has everything the round did. Not a name the script makes.
constexpr std::string_view mark = ".watch-churn-mark";

bool is_mark(const WatchEvent& e) {
  return std::visit(
      [](const auto& v) {
        if constexpr (requires { v.path; }) return v.path == mark;
        else return false;
      },
      e);
}

// What the watch hands over, kept until a round takes it.
class Inbox {
 public:
  WatchSink sink() {
    return [this](WatchBatch b) {
      std::lock_guard lock(mu_);
      batches_.push_back(std::move(b));
      cv_.notify_all();
      return true;
    };
  }

  // Every batch handed over up to the one holding the mark's removal, the
  // mark's own events taken out; none when it does not come (a guard only).
  std::optional<std::vector<WatchBatch>> take_round() {
    const WatchEvent removed{std::in_place_type<watch_event::Removed>, std::string(mark)};
    std::unique_lock lock(mu_);
    size_t upto = 0;
    const bool seen = cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (; upto < batches_.size(); ++upto)
        if (std::find(batches_[upto].begin(), batches_[upto].end(), removed) != batches_[upto].end()) return true;
      return false;
    });
    if (!seen) return std::nullopt;
    std::vector<WatchBatch> out(std::make_move_iterator(batches_.begin()),
                                std::make_move_iterator(batches_.begin() + static_cast<ptrdiff_t>(upto) + 1));
    batches_.erase(batches_.begin(), batches_.begin() + static_cast<ptrdiff_t>(upto) + 1);
    for (WatchBatch& b : out) std::erase_if(b, is_mark);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchBatch> batches_;  // guarded by mu_
};

std::string shown(const WatchedChanges& w) {
  std::string text;
  for (const std::string& p : w.changes.paths) text += "  " + p + "\n";
  for (const auto& [from, to] : w.changes.renames) text += "  " + from + " -> " + to + "\n";
  return text;
}

class WatchedChurn {
 public:
  explicit WatchedChurn(uint64_t seed) : root_(tmp_.path() + "/v/"), script_(seed, root_) {
    ::mkdir(root_.c_str(), 0755);
  }

  // Runs `rounds` rounds of `ops` operations; stops at the first round
  // whose apply left the index different from the disk.
  void run(int rounds, int ops) {
    ChangeSet ignored;  // the script's own account of its paths: the watch's is used
    for (int i = 0; i < 25; ++i) script_.op(ignored);  // the starting tree
    auto watcher = ChangeWatcher::start(root_, inbox_.sink());
    ASSERT_TRUE(watcher.has_value()) << watcher.error();
    WatchFolderHook hook(*watcher);
    CollectionJob first = job_;
    first.folder_hook = &hook;
    VolumeView view = Layer::create(testsupport::collect_fresh(root_, first, budget_));

    std::vector<std::string> relist_again;
    for (int r = 0; r < rounds; ++r) {
      script_.clear_log();
      ignored = {};
      for (int i = 0; i < ops; ++i) script_.op(ignored);
      put_mark();
      auto batches = inbox_.take_round();
      ASSERT_TRUE(batches.has_value()) << "round " << r << ": the watch went quiet after:\n" << script_.log();
      WatchedChanges got = watched_changes(std::move(*batches));
      ASSERT_FALSE(watcher->ended()) << "round " << r << ": the watch ended after:\n" << script_.log();
      const auto fresh = testsupport::collect_fresh(root_, job_, budget_);
      if (got.rescan) {
        // Events were lost: the volume is collected again, as the sync loop does.
        ++rescans_;
        view = Layer::create(fresh);
        relist_again.clear();
        continue;
      }
      got.changes.folders = std::move(relist_again);
      const ApplyOutcome out = apply_changes(view.snapshot, view.layer, got.changes, job_, budget_);
      ASSERT_FALSE(out.cancelled);
      relist_again = out.relist_again;
      view = out.view;
      std::vector<std::string> diff = testsupport::compare_index(*view.snapshot, *view.layer, *fresh);
      const std::vector<std::string> faults = testsupport::layer_faults(*view.snapshot, *view.layer);
      diff.insert(diff.end(), faults.begin(), faults.end());
      if (!diff.empty()) {
        // Earlier rounds too: a watch lost then shows only now.
        std::string text = earlier_ + "round " + std::to_string(r) + " after:\n" + script_.log() +
                           "events:\n" + shown(got) + "differences:\n";
        for (const std::string& d : diff) text += "  " + d + "\n";
        FAIL() << text;
      }
      earlier_ += "round " + std::to_string(r) + ":\n" + script_.log();
      // A layer that met a hard link is folded into a new snapshot by the
      // sync loop; here a fresh collection stands in for that.
      if (view.layer->needs_compaction) view = Layer::create(fresh);
    }
    watcher->stop();
  }

  [[nodiscard]] int rescans() const noexcept { return rescans_; }

 private:
  void put_mark() {
    const std::string p = root_ + std::string(mark);
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
    ASSERT_EQ(::unlink(p.c_str()), 0) << p;
  }

  testsupport::TempDir tmp_;
  std::string root_;
  testsupport::ChurnScript script_;
  CollectionJob job_;
  IoBudget budget_;
  Inbox inbox_;  // outlives the watcher, which is stopped inside run()
  int rescans_ = 0;
  std::string earlier_;  // what the rounds so far did
};

TEST(WatchChurn, IndexFollowsTheWatchedEventsOfRandomChanges) {
  for (uint64_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    WatchedChurn churn(seed);
    churn.run(12, 10);
    if (HasFatalFailure()) return;
    // Lost events would hide faults behind full collections.
    EXPECT_EQ(churn.rescans(), 0);
  }
}

}  // namespace
}  // namespace vorna::engine
