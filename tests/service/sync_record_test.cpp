#include "service/worker/sync_record.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/worker/worker.h"
#include "tests/service/test_index.h"

namespace vorna::service {
namespace {

using std::chrono::milliseconds;
using Duration = SyncSettings::Duration;
using Kind = QueuedChange::Kind;

TEST(SyncSettingsTest, MillisecondTexts) {
  const Duration fallback = milliseconds(300);
  const struct {
    std::optional<std::string_view> text;
    Duration want;
  } rows[] = {
      {std::nullopt, fallback},
      {"500", milliseconds(500)},
      {"+500", milliseconds(500)},
      {"0", Duration::zero()},
      {"0007", milliseconds(7)},
      {"", fallback},
      {"+", fallback},
      {"++5", fallback},
      {"-5", fallback},
      {" 500", fallback},
      {"500 ", fallback},
      {"500ms", fallback},
      {"5e3", fallback},
      {"\xEF\xBC\x95", fallback},  // a full-width digit
      // The largest that fits the clock's unit, the first that does not, and
      // beyond: saturated, never wrapped.
      {"9223372036854", milliseconds(9223372036854)},
      {"9223372036855", Duration::max()},
      {"18446744073709551615", Duration::max()},
      {"+18446744073709551615", Duration::max()},
      {"18446744073709551616", fallback},  // beyond the largest u64
      {"99999999999999999999999", fallback},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text ? std::string(*row.text) : "(unset)");
    EXPECT_EQ(parse_millis(row.text, fallback), row.want);
  }
  EXPECT_EQ(whole_ms(Duration::max()), 9223372036854u);
  EXPECT_EQ(whole_ms(milliseconds(2000) + std::chrono::microseconds(999)), 2000u);
}

TEST(SyncSettingsTest, ReadFromTheEnvironmentWithDefaults) {
  ::setenv("VORNA_SYNC_QUIET_MS", "+500", 1);
  ::setenv("VORNA_SYNC_MAX_WAIT_MS", "18446744073709551615", 1);
  ::setenv("VORNA_SYNC_MIN_INTERVAL_MS", "-1", 1);
  ::setenv("VORNA_SYNC_MOVE_JOIN_MS", "0", 1);
  const SyncSettings s = SyncSettings::from_environment();
  ::unsetenv("VORNA_SYNC_QUIET_MS");
  ::unsetenv("VORNA_SYNC_MAX_WAIT_MS");
  ::unsetenv("VORNA_SYNC_MIN_INTERVAL_MS");
  ::unsetenv("VORNA_SYNC_MOVE_JOIN_MS");
  EXPECT_EQ(s.quiet, milliseconds(500));
  EXPECT_EQ(s.max_wait, Duration::max());
  EXPECT_EQ(s.min_interval, milliseconds(250));
  EXPECT_EQ(s.move_join, milliseconds(0));
  const SyncSettings d = SyncSettings::from_environment();
  EXPECT_EQ(d.quiet, milliseconds(300));
  EXPECT_EQ(d.max_wait, milliseconds(2000));
  EXPECT_EQ(d.move_join, milliseconds(20));
}

QueuedChange path(std::string p) { return {Kind::path, std::move(p), {}}; }

struct QueueTest : ::testing::Test {
  VolumeSync sync{"/mnt/usb/", {}, WorkerState::max_pending_events};
  std::chrono::steady_clock::time_point t0{milliseconds(1000)};
  uint32_t woken() { return VolumeSync::QueueLock(sync).wake_seq(); }
  // A copy of the queue, taken under its lock.
  ChangeBatch pending() { return VolumeSync::QueueLock(sync).pending(); }
  uint64_t queued_bytes() { return VolumeSync::QueueLock(sync).pending().bytes; }
};

TEST_F(QueueTest, ARescanDropsWhatFollowsButCountsIt) {
  enqueue_changes(sync, {path("a"), {Kind::rescan, {}, {}}, path("b")}, t0, 10.5);
  EXPECT_EQ(pending().texts(pending().paths), std::vector<std::string>{"a"});
  EXPECT_TRUE(pending().rescan);
  EXPECT_EQ(pending().events, 3u);

  enqueue_changes(sync, {path("c"), {Kind::rename, "d", "e"}}, t0 + milliseconds(40), 50.25);
  EXPECT_EQ(pending().texts(pending().paths), std::vector<std::string>{"a"});
  EXPECT_TRUE(pending().renames.empty());
  EXPECT_EQ(pending_event_count(sync), 5u);
  // Only the times move.
  EXPECT_EQ(pending().first, 10.5);
  EXPECT_EQ(pending().last, 50.25);
  EXPECT_EQ(VolumeSync::QueueLock(sync).first_event_at(), t0);
  EXPECT_EQ(VolumeSync::QueueLock(sync).last_event_at(), t0 + milliseconds(40));
  EXPECT_EQ(woken(), 2u);
}

TEST_F(QueueTest, MoreThanTheLimitFoldsIntoFoldersAndTooManyFoldersTurnIntoARescan) {
  std::vector<QueuedChange> changes;
  for (uint64_t i = 0; i + 1 < WorkerState::max_pending_events; ++i) changes.push_back(path("f"));
  enqueue_changes(sync, std::move(changes), t0, 1);
  enqueue_changes(sync, {{Kind::rename, "x", "y"}}, t0, 2);  // exactly the limit: kept
  EXPECT_FALSE(pending().rescan);
  EXPECT_EQ(pending().paths.size() + pending().renames.size(), WorkerState::max_pending_events);

  // One more: the paths give way to the one folder that holds them.
  enqueue_changes(sync, {path("one more")}, t0, 3);
  EXPECT_FALSE(pending().rescan);
  EXPECT_TRUE(pending().paths.empty());
  EXPECT_EQ(pending().texts(pending().folders), std::vector<std::string>{""});
  EXPECT_EQ(pending().rename_texts(), (std::vector<std::pair<std::string, std::string>>{{"x", "y"}}));
  EXPECT_EQ(pending().events, WorkerState::max_pending_events + 1);
  (void)drain_pending(sync);

  // More changed folders than the limit: a re-collection.
  changes.clear();
  for (uint64_t i = 0; i <= WorkerState::max_pending_events; ++i) changes.push_back(path("d" + std::to_string(i) + "/f"));
  enqueue_changes(sync, std::move(changes), t0, 4);
  EXPECT_TRUE(pending().rescan);
  EXPECT_TRUE(pending().paths.empty());
  EXPECT_TRUE(pending().folders.empty());
  EXPECT_EQ(pending().events, WorkerState::max_pending_events + 1);
  EXPECT_TRUE(pending().has_work());
}

// A chain of `depth` folders of 255-byte names below `top`, each level's
// name of its own letter.
std::string chain(const std::string& top, int depth) {
  std::string p = top;
  for (int i = 0; i < depth; ++i) p += "/" + std::string(255, static_cast<char>('a' + i % 26));
  return p;
}

// What the queue may hold by its own account: each folder once (its name
// and node_bytes), a leaf and an id per change beside, and the path taken in
// last; twice that for the room a growing array keeps.
uint64_t queue_bound(uint64_t names, uint64_t nodes, uint64_t changes, uint64_t longest) {
  return 2 * (names + nodes * engine::BatchPaths::node_bytes + longest + changes * 2 * sizeof(uint32_t)) + 4096;
}

// Changes below chains a few hundred deep: the queue holds their folders
// once, however many changes share them and however deep they lie, keeps
// every change (as its path, or as its folder listed again) and never
// collects the volume again. Taken a few at a time, as the watch hands
// them over; a change's name is its number padded to `leaf` bytes.
TEST_F(QueueTest, ChangesBelowDeepChainsCostTheirFoldersOnce) {
  struct Case {
    const char* what;
    int chains;      // below a folder of its own each
    int depth;       // folders in each chain
    int every;       // a change in every so many levels of each chain, from the bottom
    int per_folder;  // changes in each such folder
    size_t leaf;     // the length of a changed entry's name
    bool folds;      // the paths give way to their folders
  };
  const Case cases[] = {
      // Paths of 1,000 x 77 KB: the queue holds one chain.
      {"many files at the bottom of one chain", 1, 300, 300, 1000, 8, false},
      // 2,400 folders at every depth of 8 chains, a change in each: their
      // paths hold 92 MB, the folders 0.6 MB.
      {"a change at every depth of eight chains", 8, 300, 1, 1, 8, false},
      // Past the byte bound in leaves alone: they give way to their folders.
      {"long names written at the bottom of two chains", 2, 10, 10, 9000, 255, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int depth = c.depth;
    VolumeSync fresh{"/mnt/usb/", {}, WorkerState::max_pending_events};
    // Among a rename, a new tree, a folder to list again and a file at the
    // top, which stay as they are.
    enqueue_changes(fresh, {{Kind::rename, "from", "to"}, {Kind::tree, "new", {}}, {Kind::folder, "again", {}}, path("top")},
                    t0, 1);
    uint64_t changes = 4, names = 17, nodes = 6, longest = 0, peak = 0;
    std::vector<std::string> changed_folders{"", "again"};
    for (int k = 0; k < c.chains; ++k) {
      const std::string top = "c" + std::to_string(k);
      const std::string bottom = chain(top, depth);
      names += top.size() + 255 * depth;
      nodes += 1 + depth;
      std::vector<QueuedChange> batch;
      for (int level = depth; level > 0; level -= c.every) {
        const std::string folder = bottom.substr(0, top.size() + static_cast<size_t>(level) * 256);
        changed_folders.push_back(folder);
        for (int n = 0; n < c.per_folder; ++n) {
          std::string leaf = std::to_string(n);
          leaf.resize(std::max(c.leaf, leaf.size()), 'x');
          names += leaf.size();
          ++nodes;
          ++changes;
          longest = std::max(longest, folder.size() + 1 + leaf.size());
          batch.push_back(path(folder + "/" + leaf));
          if (batch.size() == 10) {
            enqueue_changes(fresh, std::exchange(batch, {}), t0, 1);
            peak = std::max(peak, VolumeSync::QueueLock(fresh).pending().bytes);
          }
        }
      }
      enqueue_changes(fresh, std::move(batch), t0, 1);
    }
    const ChangeBatch q = drain_pending(fresh);
    EXPECT_FALSE(q.rescan);
    EXPECT_EQ(q.events, changes);
    EXPECT_LE(std::max(peak, q.bytes), queue_bound(names, nodes, changes, longest));
    EXPECT_EQ(q.bytes, q.memory());
    EXPECT_EQ(q.paths.size() < changes - 3, c.folds);  // but the rename, the tree and the folder
    // Every change is there, as its path or as its folder.
    std::vector<std::string> held = q.texts(q.folders);
    for (const std::string& p : q.texts(q.paths)) held.push_back(p.substr(0, std::min(p.size(), p.rfind('/'))));
    std::replace(held.begin(), held.end(), std::string("top"), std::string());  // the root's file
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    std::sort(changed_folders.begin(), changed_folders.end());
    EXPECT_EQ(held, changed_folders);
    EXPECT_EQ(q.rename_texts(), (std::vector<std::pair<std::string, std::string>>{{"from", "to"}}));
    EXPECT_EQ(q.texts(q.trees), std::vector<std::string>{"new"});
  }
}

TEST_F(QueueTest, ChangesBelowAChainDeeperThanTheByteBoundAreAppliedFolderByFolder) {
  // 16,500 levels: one path is more than the whole bound.
  const std::string deep = chain("c", 16500);
  ASSERT_GT(deep.size(), VolumeSync::max_pending_bytes);
  struct Case {
    const char* what;
    std::vector<QueuedChange> changes;
  };
  const std::vector<Case> cases = {
      {"file made", {path(deep + "/f"), path(deep + "/f")}},
      {"folder made", {path(deep + "/d"), {Kind::tree, deep + "/d", {}}}},
      {"folder removed", {path(deep + "/d")}},
      {"renamed there", {{Kind::rename, deep + "/a", deep + "/b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<QueuedChange> changes = c.changes;
    enqueue_changes(sync, std::move(changes), t0, 1);
    const ChangeBatch q = drain_pending(sync);
    EXPECT_FALSE(q.rescan);
    EXPECT_LE(q.bytes, queue_bound(deep.size(), 16503, 2, deep.size() + 2));
    // Every change is there: a path as itself or as its folder.
    for (const std::string& p : q.texts(q.paths)) EXPECT_EQ(p.substr(0, deep.size() + 1), deep + "/");
    for (const std::string& f : q.texts(q.folders)) EXPECT_EQ(f, deep);
    const bool paths = std::any_of(c.changes.begin(), c.changes.end(), [](const auto& x) { return x.kind == Kind::path; });
    EXPECT_EQ(paths, !q.paths.empty() || !q.folders.empty());
    EXPECT_EQ(q.trees.size() + q.renames.size(), std::count_if(c.changes.begin(), c.changes.end(), [](const auto& x) {
                return x.kind == Kind::tree || x.kind == Kind::rename;
              }));
  }

  // A flood in folders of their own below it: each folder once, the chain
  // once, and no re-collection.
  uint64_t peak = 0;
  for (int i = 0; i < 50; ++i) {
    enqueue_changes(sync, {path(deep + "/s" + std::to_string(i) + "/f")}, t0, 3);
    peak = std::max(peak, queued_bytes());
  }
  const ChangeBatch q = drain_pending(sync);
  EXPECT_FALSE(q.rescan);
  EXPECT_EQ(q.events, 50u);
  EXPECT_LE(peak, queue_bound(deep.size() + 50 * 5, 16502 + 100, 50, deep.size() + 8));
  EXPECT_EQ(q.paths.size() + q.folders.size(), 50u);
}

TEST_F(QueueTest, DrainingTakesEverythingAndLeavesAnEmptyQueue) {
  enqueue_changes(sync, {path("a"), {Kind::rename, "b", "c"}}, t0, 7);
  const ChangeBatch batch = drain_pending(sync);
  EXPECT_EQ(batch.texts(batch.paths), std::vector<std::string>{"a"});
  EXPECT_EQ(batch.rename_texts(), (std::vector<std::pair<std::string, std::string>>{{"b", "c"}}));
  EXPECT_EQ(batch.events, 2u);
  EXPECT_EQ(batch.first, 7);
  EXPECT_GT(batch.drained_ms, 0u);
  EXPECT_GT(batch.drained, 0.0);

  EXPECT_EQ(pending_event_count(sync), 0u);
  EXPECT_FALSE(pending().has_work());
  EXPECT_FALSE(pending().first.has_value());
  EXPECT_FALSE(VolumeSync::QueueLock(sync).first_event_at().has_value());
  EXPECT_FALSE(VolumeSync::QueueLock(sync).last_event_at().has_value());

  const ChangeBatch none = ChangeBatch::empty();
  EXPECT_FALSE(none.has_work());
  EXPECT_EQ(none.events, 0u);
  EXPECT_GT(none.drained_ms, 0u);
}

TEST(SyncRecordsTest, OneRecordPerMountAndNoneAfterTheShutdownTookThem) {
  testing::TestIndex index;
  WorkerState& state = index.state();
  auto usb = std::make_shared<VolumeSync>("/mnt/usb/", SyncSettings{}, 1);
  auto usb_again = std::make_shared<VolumeSync>("/mnt/usb/", SyncSettings{}, 1);
  auto upper = std::make_shared<VolumeSync>("/mnt/USB/", SyncSettings{}, 1);

  ASSERT_TRUE(state.file_sync_record(usb).has_value());
  // A second record would orphan the first one's threads.
  EXPECT_EQ(state.file_sync_record(usb_again).error(), SyncRecordRefusal::present);
  // Mounts compare byte for byte.
  ASSERT_TRUE(state.file_sync_record(upper).has_value());
  EXPECT_EQ(state.find_sync_record("/mnt/usb/"), usb);
  EXPECT_EQ(state.find_sync_record("/mnt/USB/"), upper);
  EXPECT_EQ(state.find_sync_record("/mnt/usb"), nullptr);

  // Only the very record filed is removed.
  EXPECT_FALSE(state.remove_sync_record(*usb_again));
  EXPECT_EQ(state.find_sync_record("/mnt/usb/"), usb);
  EXPECT_TRUE(state.remove_sync_record(*usb));
  ASSERT_TRUE(state.file_sync_record(usb_again).has_value());

  const auto taken = state.take_sync_records();
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(state.find_sync_record("/mnt/usb/"), nullptr);
  EXPECT_EQ(state.file_sync_record(usb).error(), SyncRecordRefusal::stopping);
  EXPECT_TRUE(state.take_sync_records().empty());
}

}  // namespace
}  // namespace vorna::service
