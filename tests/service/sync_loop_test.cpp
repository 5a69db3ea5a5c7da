// The sync loop on a clock of the test's own: every wait ends at once,
// moving the clock to its time-out or to the next scripted change, so that
// seconds of debounce run without sleeping.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/layer.h"
#include "service/sync/sync_loop.h"
#include "service/sync/watch_start.h"
#include "tests/service/live_worker.h"

namespace vorna::service {
namespace {

using std::chrono::milliseconds;
using Clock = SyncDriver::Clock;

int64_t ms(Clock::duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

struct Commit {
  int64_t start_ms = 0;
  uint64_t events = 0;
  bool rescan = false;
  std::vector<std::string> folders;  // the batch's own
  std::vector<std::string> owed;     // owed a listing when it was committed
};

class VirtualDriver final : public SyncDriver {
 public:
  explicit VirtualDriver(int64_t end_ms) : end_(milliseconds(end_ms)) {}

  // A path change queued at `at_ms`.
  void change_at(int64_t at_ms) { script_[at_ms].push_back({QueuedChange::Kind::path, "f", {}}); }

  Clock::time_point now() override { return now_; }

  void wait(VolumeSync::QueueLock& queue, Clock::duration timeout) override {
    waits.push_back(ms(timeout));
    VolumeSync& sync = queue.record();
    queue.unlock();
    Clock::time_point until = now_ + timeout;
    const auto next = script_.begin();
    if (next != script_.end() && start_ + milliseconds(next->first) <= until) {
      until = std::max(now_, start_ + milliseconds(next->first));
      now_ = until;
      enqueue_changes(sync, next->second, now_, 0.0);
      script_.erase(next);
    } else {
      now_ = until;
    }
    if (now_ - start_ >= end_) sync.request_stop();
    queue.lock();
  }

  void set_applying() override {}

  void commit(ChangeBatch batch) override {
    commits.push_back({ms(now_ - start_), batch.events, batch.rescan, batch.texts(batch.folders), owed});
    now_ += apply;
    // Each commit lists the folders owed; the last `failing_lists` leave
    // them owed again.
    if (failing_lists > 0) {
      --failing_lists;
      owed = owed_after_failure;
    } else {
      owed.clear();
    }
    if (during_commit) std::exchange(during_commit, nullptr)();
  }

  const std::vector<std::string>& relist_owed() override { return owed; }

  bool compaction_due() override { return compaction_due_; }
  void compact(std::optional<Clock::time_point>& not_before) override {
    compactions.push_back(ms(now_ - start_));
    not_before = now_ + milliseconds(10000);
  }
  bool watch_running() override {
    if (watch_ends_after_waits >= 0 && static_cast<int64_t>(waits.size()) >= watch_ends_after_waits) {
      watch_ends_after_waits = -1;
      watch_up = false;
    }
    return watch_up;
  }
  bool root_is_folder() override { return root_from_ms >= 0 && ms(now_ - start_) >= root_from_ms; }
  bool restart_watch() override {
    restarts.push_back(ms(now_ - start_));
    watch_up = true;
    return true;
  }
  void mark_offline() override { ++marked_offline; }
  void mark_unwatched() override { ++marked_unwatched; }

  // Queues the changes scripted at time 0, then runs the loop to the end.
  void run(VolumeSync& sync) {
    if (auto first = script_.find(0); first != script_.end()) {
      enqueue_changes(sync, first->second, now_, 0.0);
      script_.erase(first);
    }
    sync_loop(sync, *this);
  }

  Clock::duration apply{0};
  std::function<void()> during_commit;  // runs while the next commit is applied, once
  bool compaction_due_ = false;
  bool watch_up = true;
  int64_t watch_ends_after_waits = -1;  // the watch thread ends after this many waits
  int64_t root_from_ms = 0;             // the root is a folder from then on; -1 never
  std::vector<Commit> commits;
  std::vector<int64_t> waits, compactions, restarts;
  int marked_offline = 0;
  int marked_unwatched = 0;
  std::vector<std::string> owed, owed_after_failure;
  int failing_lists = 0;

 private:
  const Clock::time_point start_ = Clock::time_point(std::chrono::hours(1));
  Clock::time_point now_ = start_;
  const Clock::duration end_;
  std::map<int64_t, std::vector<QueuedChange>> script_;
};

SyncSettings settings(int64_t quiet, int64_t max_wait, int64_t min_interval) {
  SyncSettings s;
  s.quiet = milliseconds(quiet);
  s.max_wait = milliseconds(max_wait);
  s.min_interval = milliseconds(min_interval);
  return s;
}

TEST(SyncLoop, DebounceQuietMaximumWaitAndMinimumInterval) {
  struct Row {
    const char* what;
    SyncSettings settings;
    std::vector<int64_t> changes_ms;
    int64_t apply_ms;
    int64_t end_ms;
    std::vector<std::pair<int64_t, int64_t>> commit_windows;  // [from, to] of each commit's start
  };
  std::vector<int64_t> every_100ms;
  for (int64_t t = 0; t < 10000; t += 100) every_100ms.push_back(t);
  std::vector<int64_t> every_second;
  for (int64_t t = 0; t < 25000; t += 1000) every_second.push_back(t);
  const Row rows[] = {
      {"a lone change waits for the quiet period", SyncSettings{}, {0}, 0, 3000, {{300, 350}}},
      {"a stream is applied at the maximum wait, not at its end", SyncSettings{}, every_100ms, 0, 12000,
       {{2000, 2050}, {4000, 4150}, {6000, 6250}, {8000, 8350}, {10000, 10450}}},
      // The first commit took 1000 ms: the next waits 8 times that.
      {"a slow commit holds the next one back", SyncSettings{}, {0, 1500}, 1000, 12000,
       {{300, 350}, {9300, 9350}}},
      {"the minimum interval spaces fast commits", settings(300, 2000, 10000), every_second, 0, 26000,
       {{300, 350}, {10300, 10350}, {20300, 20350}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    VolumeSync sync("/v/", row.settings, 100000);
    VirtualDriver driver(row.end_ms);
    driver.apply = milliseconds(row.apply_ms);
    for (int64_t t : row.changes_ms) driver.change_at(t);
    driver.run(sync);
    ASSERT_EQ(driver.commits.size(), row.commit_windows.size());
    for (size_t i = 0; i < row.commit_windows.size(); ++i) {
      SCOPED_TRACE("commit " + std::to_string(i));
      EXPECT_GE(driver.commits[i].start_ms, row.commit_windows[i].first);
      EXPECT_LE(driver.commits[i].start_ms, row.commit_windows[i].second);
    }
    uint64_t events = 0;
    for (const Commit& c : driver.commits) events += c.events;
    EXPECT_EQ(events + pending_event_count(sync), row.changes_ms.size());
  }
}

TEST(SyncLoop, IdleWaitsOneSecondAndADueCompactionWaitsForItsTime) {
  {
    VolumeSync sync("/v/", SyncSettings{}, 100000);
    VirtualDriver driver(5000);
    driver.run(sync);
    EXPECT_TRUE(driver.commits.empty());
    EXPECT_EQ(driver.waits, (std::vector<int64_t>{1000, 1000, 1000, 1000, 1000}));
  }
  {
    // Due at once, then again after each not-before time; never a busy loop.
    VolumeSync sync("/v/", SyncSettings{}, 100000);
    VirtualDriver driver(25000);
    driver.compaction_due_ = true;
    driver.run(sync);
    EXPECT_EQ(driver.compactions, (std::vector<int64_t>{0, 10000, 20000}));
    EXPECT_LE(driver.waits.size(), 30u);
  }
  {
    // A volume flagged offline is not compacted.
    VolumeSync sync("/v/", SyncSettings{}, 100000);
    sync.taken_offline();
    VirtualDriver driver(3000);
    driver.compaction_due_ = true;
    driver.run(sync);
    EXPECT_TRUE(driver.compactions.empty());
  }
}

TEST(SyncLoop, FoldersWhoseListingFailedAreListedAgainWithoutAnotherChange) {
  const struct {
    const char* what;
    int failing_lists;  // commits that leave the folder owed, the first change's included
    std::vector<int64_t> starts_ms;
  } rows[] = {
      {"listed again once, 1 s after the change's commit", 1, {300, 1300}},
      // The wait doubles while the listing keeps failing, and ends with it.
      {"failing three times, then listed", 4, {300, 1300, 3300, 7300, 15300}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    VolumeSync sync("/v/", SyncSettings{}, 100000);
    VirtualDriver driver(40000);
    driver.change_at(0);
    driver.owed_after_failure = {"d"};
    driver.failing_lists = row.failing_lists;
    driver.run(sync);
    ASSERT_EQ(driver.commits.size(), row.starts_ms.size());
    for (size_t i = 0; i < row.starts_ms.size(); ++i) {
      SCOPED_TRACE("commit " + std::to_string(i));
      EXPECT_EQ(driver.commits[i].start_ms, row.starts_ms[i]);
      EXPECT_EQ(driver.commits[i].events, i == 0 ? 1u : 0u);
      EXPECT_EQ(driver.commits[i].owed, i == 0 ? std::vector<std::string>{} : driver.owed_after_failure);
      // The commit lists what is owed: the batch does not name it again.
      EXPECT_TRUE(driver.commits[i].folders.empty());
    }
  }
}

// Descriptors used up to the soft limit, lowered for the purpose, while
// it lives: every open fails with EMFILE.
class OutOfDescriptors {
 public:
  OutOfDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) return;
    held_.push_back(null);
    for (int fd; (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) held_.push_back(fd);
  }
  ~OutOfDescriptors() {
    for (const int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  rlimit old_{};
  std::vector<int> held_;
};

// The worker's own driver: a folder owed a listing that keeps failing is
// listed at every retry, but a retry that changes nothing publishes
// nothing, so clients paging the volume's results keep their generation.
TEST(SyncLoop, AnOwedListingThatFailsAgainPublishesNothing) {
#ifdef __SANITIZE_ADDRESS__
  // That flavour checks virtual calls too, through a pipe of its own, which
  // it cannot make without a free descriptor.
  GTEST_SKIP() << "the sanitizers' checks need descriptors";
#endif
  testing::LiveWorker w;
  w.add_volume();
  std::filesystem::create_directories(w.root() + "d");
  std::ofstream(w.root() + "d/old") << "x";
  auto sync = std::make_shared<VolumeSync>(w.root(), SyncSettings{}, 100000);
  auto registered = w.state()->engine().register_volume(w.root(), engine::RegisterOptions{});
  ASSERT_TRUE(registered.has_value());
  sync->collected_as(registered->volume.volume_id);
  w.state()->volumes().collected(0, *registered, false, true);
  w.state()->volumes().sync_thread_started(0);
  const auto driver = worker_sync_driver(w.state(), 0, sync);
  const auto generation = [&] { return w.state()->current_view()->generation; };

  std::ofstream(w.root() + "d/new") << "y";
  ChangeBatch change;
  change.add_path("d/new");
  change.events = 1;
  {
    const OutOfDescriptors out;
    driver->commit(std::move(change));
    ASSERT_FALSE(driver->relist_owed().empty());
    // The first retry may still flag a folder above as failed.
    driver->commit(ChangeBatch::empty());
    const uint64_t before = generation();
    const uint64_t updates = w.status(0).updates;
    for (int retry = 0; retry < 3; ++retry) driver->commit(ChangeBatch::empty());
    EXPECT_EQ(generation(), before);
    EXPECT_EQ(w.status(0).updates, updates + 3);  // listed again each time
    EXPECT_FALSE(driver->relist_owed().empty());
  }

  const uint64_t before = generation();
  driver->commit(ChangeBatch::empty());
  EXPECT_TRUE(driver->relist_owed().empty());
  EXPECT_EQ(generation(), before + 1);
  const auto view = w.state()->current_view();
  ASSERT_EQ(view->views.size(), 1u);
  const engine::VolumeView& v = view->views[0];
  EXPECT_TRUE(engine::lookup_path(*v.snapshot, *v.layer, "d/new").has_value());
  EXPECT_TRUE(engine::lookup_path(*v.snapshot, *v.layer, "d/old").has_value());
}

TEST(SyncLoop, StopDuringTheDebounceLeavesTheQueue) {
  VolumeSync sync("/v/", SyncSettings{}, 100000);
  VirtualDriver driver(100);
  driver.change_at(0);
  driver.run(sync);
  EXPECT_TRUE(driver.commits.empty());
  EXPECT_EQ(pending_event_count(sync), 1u);
}

TEST(SyncLoop, AnEndedWatchIsRestartedAndFollowedByARecollection) {
  struct Row {
    const char* what;
    bool offline_flag;     // the removal handling marked the volume
    bool limit_hit;        // the kernel's watch limit ended the watch
    int64_t root_from_ms;  // -1: the root never comes back
    int marked_offline;
    int marked_unwatched;
    size_t restarts;
  };
  const Row rows[] = {
      {"root still a folder: restarted at once", false, false, 0, 0, 0, 1},
      {"root gone, back at 12 s: marked offline, restarted on a retry", false, false, 12000, 1, 0, 1},
      // The removal wrote its own texts, which the loop must not replace.
      {"flagged offline by the removal: texts kept, no restart", true, false, 0, 0, 0, 0},
      // It would run out again: no endless restarts and re-collections.
      {"out of watches: unwatched for good", false, true, 0, 0, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    VolumeSync sync("/v/", SyncSettings{}, 100000);
    if (row.offline_flag) sync.taken_offline();
    if (row.limit_hit) sync.watch_limit_reached();
    VirtualDriver driver(20000);
    driver.watch_ends_after_waits = 2;
    driver.root_from_ms = row.root_from_ms;
    driver.run(sync);
    EXPECT_EQ(driver.marked_offline, row.marked_offline);
    EXPECT_EQ(driver.marked_unwatched, row.marked_unwatched);
    ASSERT_EQ(driver.restarts.size(), row.restarts);
    if (row.restarts == 0) {
      EXPECT_TRUE(driver.commits.empty());
      continue;
    }
    // Every restart asks for a full re-collection, which the next commit does.
    ASSERT_EQ(driver.commits.size(), 1u);
    EXPECT_TRUE(driver.commits[0].rescan);
    EXPECT_GE(driver.commits[0].start_ms, driver.restarts[0] + 300);
  }
}

TEST(SyncLoop, AWatchEndedByAnErrorCostsOneRecollectionOnceItRunsAgain) {
  VolumeSync sync("/v/", SyncSettings{}, 100000);
  // The watch reports a change and ends with a read error.
  VirtualDriver driver(20000);
  (void)enqueue_watch_events(sync, {engine::watch_event::Added{"a"}, engine::watch_event::Error{5}}, driver.now(),
                             0.0);
  driver.watch_ends_after_waits = 0;
  driver.run(sync);
  ASSERT_EQ(driver.restarts.size(), 1u);
  size_t rescans = 0;
  for (const Commit& c : driver.commits) {
    if (!c.rescan) continue;
    ++rescans;
    // Collected with the watch running again, so that nothing is missed
    // between the two.
    EXPECT_GE(c.start_ms, driver.restarts[0]);
  }
  EXPECT_EQ(rescans, 1u);
}

TEST(SyncLoop, ChangesQueuedWithTheWatchLimitAreAppliedBeforeTheVolumeIsLeftUnwatched) {
  VolumeSync sync("/v/", SyncSettings{}, 100000);
  VirtualDriver driver(20000);
  driver.change_at(0);
  // While the first change is applied, the watch reports one more and runs
  // out of watches.
  driver.during_commit = [&] {
    (void)enqueue_watch_events(sync, {engine::watch_event::Added{"late"}, engine::watch_event::Error{ENOSPC}},
                               driver.now(), 0.0);
    driver.watch_up = false;
  };
  driver.run(sync);
  EXPECT_EQ(driver.marked_unwatched, 1);
  EXPECT_TRUE(driver.restarts.empty());
  ASSERT_EQ(driver.commits.size(), 2u);
  EXPECT_EQ(driver.commits[1].events, 2u);  // the late change and the limit
  EXPECT_FALSE(driver.commits[1].rescan);
  EXPECT_EQ(pending_event_count(sync), 0u);
}

}  // namespace
}  // namespace vorna::service

namespace vorna::service {
namespace {

TEST(WatchHandOff, AnErrorQueuesNoRecollectionAndKeepsTheChangesAroundIt) {
  // A watch that ended is restarted by the sync thread, which asks for the
  // re-collection then; an unmounted root flags the volume away instead:
  // collecting again would read the empty folder beneath the mount point in
  // its place. Out of watches, what came with it is still applied.
  struct Row {
    const char* what;
    uint32_t code;
    bool limit_hit, offline;
  };
  const Row rows[] = {{"read error", 5, false, false},
                      {"root unmounted", ENODEV, false, true},
                      {"out of watches", ENOSPC, true, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    VolumeSync sync("/v/", SyncSettings{}, 100000);
    enqueue_watch_events(sync, {engine::watch_event::Added{"a"}, engine::watch_event::Error{row.code},
                                engine::watch_event::Added{"b"}});
    EXPECT_EQ(sync.watch_limit_hit(), row.limit_hit);
    EXPECT_EQ(sync.offline(), row.offline);
    EXPECT_EQ(sync.cancelled(), row.offline);
    const VolumeSync::QueueLock queue(sync);
    EXPECT_EQ(queue.pending().events, 3u);
    EXPECT_FALSE(queue.pending().rescan);
    EXPECT_EQ(queue.pending().texts(queue.pending().paths), (std::vector<std::string>{"a", "b"}));
  }
}

}  // namespace
}  // namespace vorna::service
