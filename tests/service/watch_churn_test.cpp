// The churn script's random operations, this time followed by the real
// change watch as the service runs it: the first collection gives every
// folder its watch through the service's folder hook, the watch's batches
// fold into the volume's queue, and after each round the drained queue is
// applied. The index (layer over snapshot) must then equal a fresh
// collection of the tree.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/apply.h"
#include "service/worker/sync_record.h"
#include "service/sync/watch_start.h"
#include "tests/support/churn_script.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/index_compare.h"

namespace vorna::service {
namespace {

using namespace engine;

// Marks made in the root after each round, never names the script makes:
// `.watch-churn-mark-<round>` is made and renamed to `...-done`. The watch reads one folder tree's events in order,
// so once that rename is queued, so is everything the round did. Every
// mark's own changes are taken out before the apply.
constexpr std::string_view mark = ".watch-churn-mark";

bool is_mark(std::string_view path) { return path.starts_with(mark); }

std::string shown(const ChangeSet& c) {
  std::string text;
  for (const std::string& p : c.texts(c.paths)) text += "  " + p + "\n";
  for (const auto& [from, to] : c.rename_texts()) text += "  " + from + " -> " + to + "\n";
  for (const std::string& f : c.texts(c.folders)) text += "  list " + f + "\n";
  for (const std::string& t : c.texts(c.trees)) text += "  whole " + t + "\n";
  return text;
}

class WatchedChurn {
 public:
  explicit WatchedChurn(uint64_t seed)
      : root_(tmp_.path() + "/v/"), script_(seed, root_),
        sync_(std::make_shared<VolumeSync>(root_, SyncSettings{}, 100000)) {
    ::mkdir(root_.c_str(), 0755);
  }

  // Runs `rounds` rounds of `ops` operations; stops at the first round
  // whose apply left the index different from the disk.
  void run(int rounds, int ops) {
    ChangeSet ignored;  // the script's own account of its paths: the watch's is used
    for (int i = 0; i < 25; ++i) script_.op(ignored);  // the starting tree
    const auto started = start_watch(sync_);
    ASSERT_TRUE(started.has_value()) << started.error();
    WatchFolderHook hook(*sync_);
    CollectionJob first = job_;
    first.folder_hook = &hook;
    VolumeView view = Layer::create(testsupport::collect_fresh(root_, first, budget_));

    std::vector<std::string> relist_owed;
    for (int r = 0; r < rounds; ++r) {
      const std::string m = root_ + std::string(mark) + "-" + std::to_string(r);
      script_.clear_log();
      ignored = {};
      for (int i = 0; i < ops; ++i) script_.op(ignored);
      make_file(m);
      ASSERT_EQ(::rename(m.c_str(), (m + "-done").c_str()), 0);
      ASSERT_TRUE(wait_for_rename(m.substr(root_.size())))
          << "round " << r << ": the watch went quiet after:\n" << script_.log();
      ChangeBatch got = drain_pending(*sync_);
      ASSERT_EQ(::unlink((m + "-done").c_str()), 0);
      ASSERT_TRUE(sync_->watch_running()) << "round " << r << ": the watch ended after:\n" << script_.log();
      const auto fresh = testsupport::collect_fresh(root_, job_, budget_);
      if (got.rescan) {
        // Events were lost: the volume is collected again, as the sync loop does.
        ++rescans_;
        view = Layer::create(fresh);
        relist_owed.clear();
        continue;
      }
      const auto marked = [&](uint32_t node) { return is_mark(got.tree.path(node)); };
      std::erase_if(got.paths, marked);
      std::erase_if(got.renames, [&](const auto& p) { return marked(p.first) || marked(p.second); });
      ChangeSet changes = std::move(got);
      for (const std::string& f : relist_owed) changes.add_folder(f);
      const ApplyOutcome out = apply_changes(view.snapshot, view.layer, changes, job_, budget_);
      ASSERT_FALSE(out.cancelled);
      relist_owed = out.relist_owed;
      view = out.view;
      std::vector<std::string> diff = testsupport::compare_index(*view.snapshot, *view.layer, *fresh);
      const std::vector<std::string> faults = testsupport::layer_faults(*view.snapshot, *view.layer);
      diff.insert(diff.end(), faults.begin(), faults.end());
      if (!diff.empty()) {
        // Earlier rounds too: a watch lost then shows only now.
        std::string text = earlier_ + "round " + std::to_string(r) + " after:\n" + script_.log() +
                           "changes:\n" + shown(changes) + "differences:\n";
        for (const std::string& d : diff) text += "  " + d + "\n";
        FAIL() << text;
      }
      earlier_ += "round " + std::to_string(r) + ":\n" + script_.log();
      // A layer that met a hard link is folded into a new snapshot by the
      // sync loop; here a fresh collection stands in for that.
      if (view.layer->needs_compaction) view = Layer::create(fresh);
    }
    sync_->stop_watch();
  }

  [[nodiscard]] int rescans() const noexcept { return rescans_; }

 private:
  static void make_file(const std::string& p) {
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << p;
    ::close(fd);
  }

  // Waits (bounded, as a guard only) until the mark's rename, or a
  // re-collection, is queued.
  bool wait_for_rename(const std::string& from) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    VolumeSync::QueueLock queue(*sync_);
    for (;;) {
      const ChangeBatch& pending = queue.pending();
      if (pending.rescan || std::any_of(pending.renames.begin(), pending.renames.end(),
                                        [&](const auto& p) { return pending.tree.path(p.first) == from; })) {
        return true;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return false;
      queue.wait_for(until - now);
    }
  }

  testsupport::TempDir tmp_;
  std::string root_;
  testsupport::ChurnScript script_;
  CollectionJob job_;
  IoBudget budget_;
  std::shared_ptr<VolumeSync> sync_;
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
}  // namespace vorna::service
