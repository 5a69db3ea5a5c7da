// Committing a drained batch: re-collections, failures and their status,
// and which view a commit builds on.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/layer.h"
#include "platform/fd.h"
#include "platform/process_stats.h"
#include "service/sync/commit.h"
#include "service/sync/compaction.h"
#include "service/volumes/index_volume.h"
#include "service/worker/query_views.h"
#include "service/sync/volume_root.h"
#include "tests/service/live_worker.h"

namespace vorna::service {
namespace {

using testing::LiveWorker;

// A record for the scratch volume with its first collection published;
// `bound` is its queue's.
std::shared_ptr<VolumeSync> collected(LiveWorker& w, uint64_t bound = 100000) {
  auto sync = std::make_shared<VolumeSync>(w.root(), SyncSettings{}, bound);
  engine::RegisterOptions options;
  auto r = w.state()->engine().register_volume(w.root(), options);
  EXPECT_TRUE(r.has_value());
  if (r) {
    sync->collected_as(r->volume.volume_id);
    w.state()->volumes().collected(0, *r, false, true);
    w.state()->volumes().sync_thread_started(0);
  }
  return sync;
}

ChangeBatch batch_of(std::vector<std::string> paths, bool rescan) {
  ChangeBatch b;
  for (const std::string& p : paths) b.add_path(p);
  b.rescan = rescan;
  b.events = b.paths.size() + (rescan ? 1 : 0);
  return b;
}

bool has_path(const engine::VolumeView& v, const std::string& rel) {
  return engine::lookup_path(*v.snapshot, *v.layer, rel).has_value();
}

TEST(CommitApply, ReportsAndStatusOfAppliesAndRecollections) {
  struct Row {
    const char* what;
    bool rescan;
    size_t report_keys;
  };
  const Row rows[] = {{"incremental", false, 18}, {"re-collection", true, 11}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LiveWorker w;
    w.add_volume();
    auto sync = collected(w);
    std::ofstream(w.root() + "new.txt") << "x";
    CommitCarry carry;
    commit_apply(*w.state(), 0, *sync, batch_of({"new.txt"}, row.rescan), carry);
    const VolumeStatus s = w.status(0);
    EXPECT_EQ(s.sync, SyncState::watching);
    EXPECT_EQ(s.updates, 1u);
    EXPECT_EQ(s.rescans, row.rescan ? 1u : 0u);
    EXPECT_EQ(s.entries, 1u);  // new.txt: files and folders below the root
    ASSERT_TRUE(s.last_update);
    EXPECT_EQ(s.last_update->size(), row.report_keys);
    EXPECT_EQ((*s.last_update)["rescanned"], row.rescan);
    EXPECT_EQ((*s.last_update)["generation"], w.state()->current_view()->generation);
    // Private memory, not the mapped size: never above what is resident.
    const auto m = platform::read_process_memory();
    ASSERT_TRUE(m.has_value());
    const double private_mb = (*s.last_update)["private_mb_old_and_new"].get<double>();
    EXPECT_GT(private_mb, 0.0);
    EXPECT_LE(private_mb, static_cast<double>(m->peak_rss_bytes) / 1048576.0);
  }
}

// A folder whose listing fails keeps its children and counts in the batch's
// report and in the volume's status.
TEST(CommitApply, AFailedListingCountsInTheReportAndTheStatus) {
  LiveWorker w;
  w.add_volume();
  std::filesystem::create_directories(w.root() + "d/sub/x");
  std::ofstream(w.root() + "d/sub/x/f") << "x";
  auto sync = collected(w);
  // The folders listed again for a change in x are x and sub, both gone
  // for a file; d, which would see it, is not among them.
  std::filesystem::remove_all(w.root() + "d/sub");
  std::ofstream(w.root() + "d/sub") << "y";
  CommitCarry carry;
  commit_apply(*w.state(), 0, *sync, batch_of({"d/sub/x/f"}, false), carry);
  VolumeStatus s = w.status(0);
  ASSERT_TRUE(s.last_update);
  EXPECT_GE((*s.last_update)["failed_relists"].get<uint64_t>(), 1u);
  EXPECT_EQ(s.failed_relists, (*s.last_update)["failed_relists"].get<uint64_t>());
}

// A failed re-collection is owed still, unless the volume went away or its
// tracking stops.
TEST(CommitApply, AFailedRecollectionIsQueuedAgain) {
  struct Row {
    const char* what;
    bool offline, stop;
    bool queued_again;
    SyncState sync;
  };
  const Row rows[] = {
      {"present", false, false, true, SyncState::error},
      {"flagged offline", true, false, false, SyncState::offline},
      {"stopping", false, true, false, SyncState::error},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LiveWorker w;
    w.add_volume();
    auto sync = collected(w);
    if (row.offline) sync->taken_offline();
    if (row.stop) sync->request_stop();
    {
      std::lock_guard lock(w.answer().mu);
      w.answer().fail = true;
    }
    const uint64_t generation = w.state()->current_view()->generation;
    CommitCarry carry;
    commit_apply(*w.state(), 0, *sync, batch_of({}, true), carry);
    const VolumeStatus s = w.status(0);
    EXPECT_EQ(s.sync, row.sync);
    EXPECT_EQ(s.watch_error, "볼륨 경로를 찾지 못함(오류 2)");
    EXPECT_EQ(s.updates, 0u);
    EXPECT_EQ(w.state()->current_view()->generation, generation);
    EXPECT_EQ(VolumeSync::QueueLock(*sync).pending().rescan, row.queued_again);
  }
}

// The queue passed its bound while a batch was applied: the apply stops,
// publishes nothing and reports no failure, and the re-collection that
// follows publishes the volume as it is.
TEST(CommitApply, AnApplyStopsWhenTheQueueTurnsIntoARecollection) {
  LiveWorker w;
  w.add_volume();
  constexpr int folders = 300;
  const auto folder = [](int i) {
    std::string name = "d";
    name += std::to_string(i);
    return name;
  };
  for (int i = 0; i < folders; ++i) std::filesystem::create_directory(w.root() + folder(i));
  auto sync = collected(w, 10);
  std::vector<std::string> paths;
  for (int i = 0; i < folders; ++i) {
    paths.push_back(folder(i) + "/f");
    std::ofstream(w.root() + paths.back()) << "x";
  }
  ChangeBatch running = batch_of(paths, false);
  // More changes than the bound queued behind the running batch.
  std::vector<QueuedChange> flood(11);
  for (size_t i = 0; i < flood.size(); ++i) flood[i].path = folder(static_cast<int>(i)) + "/late";
  enqueue_changes(*sync, std::move(flood));
  const uint64_t generation = w.state()->current_view()->generation;
  CommitCarry carry;
  commit_apply(*w.state(), 0, *sync, std::move(running), carry);
  VolumeStatus s = w.status(0);
  EXPECT_EQ(w.state()->current_view()->generation, generation);
  EXPECT_EQ(s.sync, SyncState::applying);
  EXPECT_FALSE(s.watch_error.has_value()) << *s.watch_error;
  EXPECT_EQ(s.updates, 0u);

  ChangeBatch next = drain_pending(*sync);
  ASSERT_TRUE(next.rescan);
  commit_apply(*w.state(), 0, *sync, std::move(next), carry);
  s = w.status(0);
  EXPECT_EQ(s.sync, SyncState::watching);
  EXPECT_EQ(s.rescans, 1u);
  EXPECT_EQ(s.entries, 2u * folders);
  const auto view = find_volume_view(w.state()->current_view()->views, *sync);
  ASSERT_TRUE(view);
  EXPECT_TRUE(has_path(*view, "d0/f"));
  EXPECT_TRUE(has_path(*view, folder(folders - 1) + "/f"));
}

// A new tree bigger than the queue's bound (a big tree moved in) is not
// taken into the layer, which holds an entry at several times what a
// snapshot does: the volume is collected again instead.
TEST(CommitApply, ANewTreeBiggerThanTheBoundIsCollectedWithTheVolume) {
  LiveWorker w;
  w.add_volume();
  std::filesystem::create_directory(w.root() + "old");
  const auto first = collected(w);
  for (const char* d : {"in", "in/a", "in/b"}) std::filesystem::create_directory(w.root() + d);
  for (int i = 0; i < 6; ++i) {
    std::ofstream(w.root() + "in/a/f" + std::to_string(i)) << "x";
    std::ofstream(w.root() + "in/b/f" + std::to_string(i)) << "x";
  }
  struct Row {
    const char* what;
    uint64_t bound;
    uint64_t rescans;
  };
  for (const Row& row : {Row{"within the bound: applied", 100, 0}, Row{"past the bound: collected again", 10, 1}}) {
    SCOPED_TRACE(row.what);
    std::filesystem::rename(w.root() + (row.rescans ? "moved" : "in"), w.root() + (row.rescans ? "in" : "moved"));
    auto sync = std::make_shared<VolumeSync>(w.root(), SyncSettings{}, row.bound);
    sync->collected_as(first->volume_id());
    ChangeBatch b;
    const std::string now = row.rescans ? "in" : "moved";
    b.add_path(now);
    b.add_tree(now);
    b.events = 2;
    CommitCarry carry;
    commit_apply(*w.state(), 0, *sync, std::move(b), carry);
    const VolumeStatus s = w.status(0);
    EXPECT_EQ(s.sync, SyncState::watching);
    EXPECT_FALSE(s.watch_error.has_value()) << *s.watch_error;
    EXPECT_EQ(s.rescans, row.rescans);
    const auto view = find_volume_view(w.state()->current_view()->views, *sync);
    ASSERT_TRUE(view);
    EXPECT_TRUE(has_path(*view, now + "/b/f5"));
    EXPECT_EQ(s.entries, 1u + 3u + 12u);
    EXPECT_EQ(view->layer->added.size() > 0, row.rescans == 0);
  }
}

TEST(CommitApply, AnotherMediumUnderTheRootIsCollectedNotPatched) {
  LiveWorker w;
  w.add_volume();
  auto sync = collected(w);
  const uint32_t first_id = sync->volume_id();
  {
    std::lock_guard lock(w.answer().mu);
    w.answer().guid = "uuid:second";
  }
  // The other medium is published under the same root (by the device
  // handling, say), and has a file the first one never had.
  std::ofstream(w.root() + "other.txt") << "x";
  ASSERT_TRUE(w.state()->engine().register_volume(w.root(), {}).has_value());
  CommitCarry carry;
  commit_apply(*w.state(), 0, *sync, batch_of({"a.txt"}, false), carry);
  EXPECT_NE(sync->volume_id(), first_id);
  const VolumeStatus s = w.status(0);
  ASSERT_TRUE(s.last_update);
  EXPECT_EQ((*s.last_update)["rescanned"], true);
}

// The root a volume is named by and the root its view was published under
// may differ by a trailing '/': the status reply and the commit still find
// the one view, and a batch is applied over it rather than collected again.
TEST(CommitApply, ATrailingSeparatorDoesNotHideTheVolumesView) {
  for (const bool published_with_separator : {true, false}) {
    SCOPED_TRACE(published_with_separator ? "published as named" : "published without the '/'");
    LiveWorker w;
    w.add_volume();
    std::string published = w.root();
    ASSERT_EQ(published.back(), '/');
    if (!published_with_separator) published.pop_back();
    auto r = w.state()->engine().register_volume(published, {});
    ASSERT_TRUE(r.has_value());
    auto sync = std::make_shared<VolumeSync>(w.root(), SyncSettings{}, 100000);
    sync->collected_as(r->volume.volume_id);
    w.state()->volumes().collected(0, *r, false, true);
    w.state()->volumes().sync_thread_started(0);

    const Json status = Json::parse(handle_request_bytes(*w.state(), R"({"id":1,"type":"status"})"));
    EXPECT_TRUE(status["volumes"][0].contains("memory_bytes"));

    std::ofstream(w.root() + "a.txt") << "x";
    CommitCarry carry;
    commit_apply(*w.state(), 0, *sync, batch_of({"a.txt"}, false), carry);
    const VolumeStatus s = w.status(0);
    ASSERT_TRUE(s.last_update);
    EXPECT_EQ((*s.last_update)["rescanned"], false);
    EXPECT_EQ(s.rescans, 0u);
    const auto view = find_volume_view(w.state()->current_view()->views, *sync);
    ASSERT_TRUE(view);
    EXPECT_TRUE(has_path(*view, "a.txt"));
  }
}

TEST(CommitApply, ABatchOverAReplacedViewIsAppliedAgainOverTheNewOne) {
  LiveWorker w;
  w.add_volume();
  auto sync = collected(w);
  const auto stale = find_volume_view(w.state()->current_view()->views, *sync);
  ASSERT_TRUE(stale);
  std::ofstream(w.root() + "kept.txt") << "x";
  // Collected again meanwhile: the newer snapshot has kept.txt.
  ASSERT_TRUE(w.state()->engine().register_volume(w.root(), {}).has_value());
  std::ofstream(w.root() + "late.txt") << "x";
  CommitCarry carry;
  const auto published = apply_batch(*w.state(), *sync, *stale, batch_of({"late.txt"}, false), carry);
  ASSERT_TRUE(published.has_value()) << published.error();
  EXPECT_NE(published->snapshot, stale->snapshot);
  EXPECT_TRUE(has_path(*published, "kept.txt"));
  EXPECT_TRUE(has_path(*published, "late.txt"));
  const auto now = find_volume_view(w.state()->current_view()->views, *sync);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->layer, published->layer);
}

// Each rewrite of a file leaves its previous layer entry dead: enough of
// them fold the layer, as removed snapshot entries do.
TEST(CommitApply, RewritingOneFileAgainAndAgainComesDueForCompaction) {
  LiveWorker w;
  w.add_volume();
  for (int i = 0; i < 100; ++i) std::ofstream(w.root() + "f" + std::to_string(i)) << "x";
  auto sync = collected(w);
  CommitCarry carry;
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(compaction_reason(*w.state(), w.root(), sync->volume_id()), std::nullopt);
    std::ofstream(w.root() + "f0") << std::string(static_cast<size_t>(round) + 1, 'y');
    commit_apply(*w.state(), 0, *sync, batch_of({"f0"}, false), carry);
  }
  // One removed snapshot entry and nine dead layer entries: a tenth of 100.
  EXPECT_EQ(compaction_reason(*w.state(), w.root(), sync->volume_id()), engine::CompactReason::dead);
  const Compaction c = compact_layer(*w.state(), w.root(), sync->volume_id());
  ASSERT_TRUE(c.report.has_value());
  const auto view = find_volume_view(w.state()->current_view()->views, *sync);
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->layer->added.empty());
  const auto f0 = engine::lookup_path(*view->snapshot, *view->layer, "f0");
  ASSERT_TRUE(f0.has_value());
  EXPECT_EQ(engine::entry_metadata(*view->snapshot, *view->layer, *f0).size, 11u);
}

// A mount detached under a watched volume leaves its mount point behind, an
// empty folder of the file system below: neither a listing of it nor a
// re-collection may publish that as the volume, which has gone away.
TEST(CommitApply, ADetachedMountIsTheVolumeGoingAwayNotAnEmptyVolume) {
  struct Row {
    const char* what;
    bool detach, rescan;
  };
  const Row rows[] = {
      {"still mounted", false, false},
      {"listing the root again", true, false},
      {"collecting again", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LiveWorker w;
    w.add_volume();
    // A mount namespace of this test process's own, so that nothing else
    // sees the mount.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    ASSERT_EQ(::mount("vorna-test", w.root().c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    std::filesystem::create_directories(w.root() + "d");
    std::ofstream(w.root() + "d/c") << "c";
    std::ofstream(w.root() + "a") << "a";
    // Collected and watched as the service does; this test commits.
    index_and_watch_volume(w.state(), 0, [](auto, auto, auto) -> std::expected<void, std::string> { return {}; });
    const auto sync = w.state()->find_sync_record(w.root());
    ASSERT_TRUE(sync);
    const uint64_t g = w.state()->current_view()->generation;
    // A file held open keeps the detached file system alive, so the watch
    // hears of no unmount: the commit alone must see what happened.
    platform::Fd busy(::open((w.root() + "d/c").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(busy.valid());
    if (row.detach) {
      ASSERT_EQ(::umount2(w.root().c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
    std::ofstream(w.root() + "a") << "longer";

    CommitCarry carry;
    commit_apply(*w.state(), 0, *sync, batch_of({"a"}, row.rescan), carry);
    const VolumeStatus s = w.status(0);
    const auto view = find_volume_view(w.state()->current_view()->views, *sync);
    ASSERT_TRUE(view.has_value());
    if (!row.detach) {
      EXPECT_NE(s.sync, SyncState::offline);  // "applying" while the watch's own events wait
      EXPECT_FALSE(s.watch_error.has_value());
      EXPECT_EQ(w.state()->current_view()->generation, g + 1);
      EXPECT_EQ(engine::entry_metadata(*view->snapshot, *view->layer,
                                       *engine::lookup_path(*view->snapshot, *view->layer, "a")).size, 6u);
    } else {
      EXPECT_EQ(s.sync, SyncState::offline);
      EXPECT_EQ(s.watch_error, std::string(root_detached_text));
      EXPECT_TRUE(s.offline_since_ms.has_value());
      EXPECT_TRUE(sync->offline());
      EXPECT_EQ(w.state()->current_view()->generation, g);  // nothing published
      EXPECT_EQ(s.entries, 3u);
      EXPECT_TRUE(has_path(*view, "d/c"));
    }
    stop_all_sync(*w.state());
    busy.reset();
    if (!row.detach) {
      EXPECT_EQ(::umount2(w.root().c_str(), MNT_DETACH), 0);
    }
  }
}

}  // namespace
}  // namespace vorna::service
