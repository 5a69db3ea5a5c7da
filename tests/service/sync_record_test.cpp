#include "service/worker/sync_record.h"

#include <cstdlib>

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
  const SyncSettings s = SyncSettings::from_environment();
  ::unsetenv("VORNA_SYNC_QUIET_MS");
  ::unsetenv("VORNA_SYNC_MAX_WAIT_MS");
  ::unsetenv("VORNA_SYNC_MIN_INTERVAL_MS");
  EXPECT_EQ(s.quiet, milliseconds(500));
  EXPECT_EQ(s.max_wait, Duration::max());
  EXPECT_EQ(s.min_interval, milliseconds(250));
  const SyncSettings d = SyncSettings::from_environment();
  EXPECT_EQ(d.quiet, milliseconds(300));
  EXPECT_EQ(d.max_wait, milliseconds(2000));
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
  EXPECT_EQ(pending().paths, std::vector<std::string>{"a"});
  EXPECT_TRUE(pending().rescan);
  EXPECT_EQ(pending().events, 3u);

  enqueue_changes(sync, {path("c"), {Kind::rename, "d", "e"}}, t0 + milliseconds(40), 50.25);
  EXPECT_EQ(pending().paths, std::vector<std::string>{"a"});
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
  EXPECT_EQ(pending().folders, std::vector<std::string>{""});
  EXPECT_EQ(pending().renames.size(), 1u);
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

// The folder at the bottom of a chain of `depth` folders of 255-byte names.
std::string deep_folder(int depth) {
  std::string p;
  for (int i = 0; i < depth; ++i) p += (i ? "/" : "") + std::string(255, 'n');
  return p;
}

TEST_F(QueueTest, DeepPathsPastTheByteBoundGiveWayToTheirFolders) {
  // 1,000 files made at the bottom of a 100-deep chain, handed over a few
  // at a time as the watch does, among a rename, a new tree, a folder to
  // list again and a file at the top.
  const std::string deep = deep_folder(100);
  enqueue_changes(sync, {{Kind::rename, "from", "to"}, {Kind::tree, "new", {}}, {Kind::folder, "again", {}}, path("top")},
                  t0, 1);
  for (int i = 0; i < 1000; i += 10) {
    std::vector<QueuedChange> changes;
    for (int j = i; j < i + 10; ++j) changes.push_back(path(deep + "/f" + std::to_string(j)));
    enqueue_changes(sync, std::move(changes), t0, 2);
    ASSERT_LE(queued_bytes(), VolumeSync::max_pending_bytes) << i;
  }
  const ChangeBatch q = drain_pending(sync);
  EXPECT_FALSE(q.rescan);
  EXPECT_EQ(q.events, 1004u);
  uint64_t bytes = 0;
  for (const std::string& p : q.paths) {
    bytes += p.size();
    EXPECT_TRUE(p.starts_with(deep + "/f")) << p.substr(p.size() - 8);  // the ones since the last fold
  }
  for (const std::string& f : q.folders) bytes += f.size();
  EXPECT_LE(bytes, VolumeSync::max_pending_bytes);
  // Every change is still there: a path as its folder, listed again.
  EXPECT_EQ(q.folders, (std::vector<std::string>{"", "again", deep}));
  ASSERT_EQ(q.renames.size(), 1u);
  EXPECT_EQ(q.renames[0], std::make_pair(std::string("from"), std::string("to")));
  EXPECT_EQ(q.trees, std::vector<std::string>{"new"});
}

TEST_F(QueueTest, DeepPathsInManyFoldersFoldIntoThemWithinTwiceTheirPaths) {
  // Each in a folder of its own: the folders are kept, each once, and the
  // queue holds at most twice their paths (or the byte bound).
  const std::string deep = deep_folder(100);
  uint64_t folder_bytes = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::string folder = deep + "/s" + std::to_string(i);
    folder_bytes += folder.size();
    enqueue_changes(sync, {path(folder + "/f")}, t0, 1);
    ASSERT_LE(queued_bytes(), std::max(VolumeSync::max_pending_bytes, 2 * folder_bytes) + folder.size() + 2) << i;
  }
  const ChangeBatch q = drain_pending(sync);
  EXPECT_FALSE(q.rescan);
  EXPECT_EQ(q.folders.size() + q.paths.size(), 1000u);
  EXPECT_EQ(q.events, 1000u);
}

TEST_F(QueueTest, AFewChangesBelowAChainDeeperThanTheBoundAreKeptAndAFloodIsNot) {
  // 16,500 levels: one path is more than the whole bound.
  const std::string deep = deep_folder(16500);
  ASSERT_GT(deep.size(), VolumeSync::max_pending_bytes);
  const uint64_t most = (VolumeSync::always_kept_changes + 1) * (deep.size() + 16);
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
    const size_t n = changes.size();
    enqueue_changes(sync, std::move(changes), t0, 1);
    const ChangeBatch q = drain_pending(sync);
    EXPECT_FALSE(q.rescan);
    EXPECT_EQ(q.paths.size() + q.trees.size() + q.renames.size(), n);
    EXPECT_TRUE(q.folders.empty());
  }

  // Written to again and again: the paths give way to their folder, once,
  // and stay within a few copies of the path.
  for (int i = 0; i < 30; ++i) {
    enqueue_changes(sync, {path(deep + "/f")}, t0, 2);
    ASSERT_LE(queued_bytes(), most) << i;
  }
  ChangeBatch q = drain_pending(sync);
  EXPECT_FALSE(q.rescan);
  EXPECT_EQ(q.folders, std::vector<std::string>{deep});
  EXPECT_LE(q.paths.size(), VolumeSync::always_kept_changes);

  // A flood in folders of their own, more of their paths than the bound of
  // folded folders: a re-collection.
  for (int i = 0; i < 30; ++i) {
    enqueue_changes(sync, {path(deep + "/s" + std::to_string(i) + "/f")}, t0, 3);
    ASSERT_LE(queued_bytes(), 2 * VolumeSync::max_folded_bytes + deep.size() + 8) << i;
  }
  q = drain_pending(sync);
  EXPECT_TRUE(q.rescan);
  EXPECT_TRUE(q.paths.empty());
  EXPECT_EQ(q.bytes, 0u);
  EXPECT_EQ(q.events, 30u);
}

TEST_F(QueueTest, DrainingTakesEverythingAndLeavesAnEmptyQueue) {
  enqueue_changes(sync, {path("a"), {Kind::rename, "b", "c"}}, t0, 7);
  const ChangeBatch batch = drain_pending(sync);
  EXPECT_EQ(batch.paths, std::vector<std::string>{"a"});
  ASSERT_EQ(batch.renames.size(), 1u);
  EXPECT_EQ(batch.renames[0], std::make_pair(std::string("b"), std::string("c")));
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
