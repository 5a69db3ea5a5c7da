#include "service/worker/status_reply.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "engine/compact.h"

#include "tests/service/fixture_volumes.h"
#include "tests/service/test_index.h"

namespace vorna::service {
namespace {

using testing::FixtureIndex;
using testing::TestIndex;

VolumeStatus usb_entry(std::string mount = "/mnt/usb/") {
  engine::VolumeInfo v;
  v.root = std::move(mount);
  v.label = "STICK";
  v.fs_name = "exfat";
  v.bus_type = 7;
  v.drive_type = engine::DriveType::Removable;
  v.media = engine::MediaKind::Ssd;
  v.degree = 2;
  v.policy = "비회전식: 제한된 병렬";
  return new_volume_status(v);
}

nlohmann::json status_of(TestIndex& index) { return index.request(R"({"id":4,"type":"status"})"); }

TEST(StatusReplyTest, WithoutVolumes) {
  TestIndex index;
  const auto reply = status_of(index);
  EXPECT_EQ(reply["volumes"], nlohmann::json::array());
  EXPECT_EQ(reply["indexing"], false);
  EXPECT_EQ(reply["watching"], false);
  EXPECT_EQ(reply["entries_total"], 0);
  EXPECT_EQ(reply["generation"], 100);
  EXPECT_EQ(reply["id"], 4);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["pid"], ::getpid());
  EXPECT_EQ(reply["note"],
            "변경 감시(M3a, 일반 열거 경로). volumes[].sync: watching=최신(감시 중) · applying=변경 반영 중 · "
            "rescanning=재열거 중 · offline=오프라인(offline_since_ms, last_checked_ms=마지막 확인) · "
            "unwatched=감시 안 함(watch_error)");
  EXPECT_EQ(reply["selection"], nullptr);
  EXPECT_EQ(reply["excluded"], nlohmann::json::array());
  // The process counters: always present, with these keys.
  EXPECT_GT(reply["memory"]["working_set_mb"].get<double>(), 0.0);
  EXPECT_GE(reply["memory"]["peak_working_set_mb"], reply["memory"]["working_set_mb"]);
  EXPECT_GT(reply["memory"]["private_mb"].get<double>(), 0.0);
  EXPECT_GE(reply["memory"]["peak_private_mb"], reply["memory"]["private_mb"]);
  // Private memory is what is resident and anonymous, never the mapped size.
  EXPECT_LE(reply["memory"]["private_mb"], reply["memory"]["working_set_mb"]);
  EXPECT_EQ(reply["memory"].size(), 4u);
  EXPECT_GE(reply["cpu"]["ms"].get<double>(), 0.0);
  EXPECT_GT(reply["cpu"]["at_ms"].get<double>(), 1.7e12);
  EXPECT_GE(reply["cpu"]["cores"].get<uint64_t>(), 1u);
  EXPECT_EQ(reply["cpu"].size(), 3u);
}

// The volume object of an entry that has neither a sync record nor a
// published view, byte for byte, in every state the table may hold, with
// the top-level flags that state gives.
TEST(StatusReplyTest, VolumeObjectInEachState) {
  const struct {
    VolumeState state;
    SyncState sync;
    const char* error;          // JSON text
    const char* offline_since;  // JSON text
    const char* watch_error;    // JSON text
    bool indexing, watching;
  } rows[] = {
      {VolumeState::queued, SyncState::queued, "null", "null", "null", true, false},
      {VolumeState::indexing, SyncState::indexing, "null", "null", "null", true, false},
      {VolumeState::ready, SyncState::watching, "null", "null", "null", false, true},
      {VolumeState::ready, SyncState::applying, "null", "null", "null", false, true},
      {VolumeState::ready, SyncState::rescanning, "null", "null", "null", false, true},
      {VolumeState::ready, SyncState::unwatched, "null", "null", R"("광학 매체는 감시하지 않음")", false, false},
      {VolumeState::ready, SyncState::offline, "null", "1700000000000", R"("감시 루트에 접근할 수 없음")", false,
       false},
      // The first collection was cut short by a removal: waits for the
      // volume's return, not for a collection.
      {VolumeState::queued, SyncState::offline, "null", "1700000000000", "null", false, false},
      {VolumeState::error, SyncState::error, R"("폴더가 아닙니다: /mnt/usb/")", "null", "null", false, false},
      {VolumeState::ready, SyncState::error, "null", "null", R"("반영이 취소되었습니다")", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(volume_state_text(row.state)) + "/" + std::string(sync_state_text(row.sync)));
    TestIndex index;
    VolumeStatus entry = usb_entry();
    entry.state = row.state;
    entry.sync = row.sync;
    if (row.error != std::string_view("null")) entry.error = nlohmann::json::parse(row.error);
    if (row.watch_error != std::string_view("null")) entry.watch_error = nlohmann::json::parse(row.watch_error);
    if (row.offline_since != std::string_view("null")) entry.offline_since_ms = 1700000000000;
    (void)index.state().volumes().append(std::move(entry));

    const auto reply = status_of(index);
    EXPECT_EQ(reply["volumes"][0].dump(),
              std::string(R"({"bus":"USB","compactions":0,"concurrency":2,"denied_dirs":0,"entries":0,)") +
                  R"("error":)" + row.error +
                  R"(,"error_dirs":0,"failed_relists":0,"fs":"exfat","identity_note":null,"index_ms":null,)"
                  R"("label":"STICK","last_checked_ms":null,"last_compact":null,"last_indexed_ms":null,)"
                  R"("last_update":null,"media":"Ssd","mount":"/mnt/usb/","offline_since_ms":)" +
                  row.offline_since +
                  R"(,"optical":false,"pending_compact":null,"pending_events":0,)"
                  R"("policy":"비회전식: 제한된 병렬","progress_dirs":0,"progress_entries":0,)"
                  R"("removal_notify":false,"rescans":0,"skipped":0,"state":")" +
                  std::string(volume_state_text(row.state)) + R"(","sync":")" +
                  std::string(sync_state_text(row.sync)) + R"(","updates":0,"watch_error":)" +
                  row.watch_error + "}");
    EXPECT_EQ(reply["indexing"], row.indexing);
    EXPECT_EQ(reply["watching"], row.watching);
  }
}

TEST(StatusReplyTest, IndexingTruthTable) {
  const struct {
    VolumeState state;
    SyncState sync;
    bool collecting;
    bool indexing;
  } rows[] = {
      {VolumeState::queued, SyncState::queued, false, true},
      {VolumeState::indexing, SyncState::indexing, true, true},
      {VolumeState::indexing, SyncState::indexing, false, true},
      {VolumeState::queued, SyncState::offline, false, false},  // cancelled by a removal
      {VolumeState::queued, SyncState::offline, true, true},    // collected again on its return
      {VolumeState::ready, SyncState::rescanning, true, false},
      {VolumeState::ready, SyncState::offline, false, false},
      {VolumeState::error, SyncState::error, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(volume_state_text(row.state)) + "/" + std::string(sync_state_text(row.sync)) +
                 (row.collecting ? " collecting" : ""));
    EXPECT_EQ(volume_keeps_indexing(row.state, row.sync, row.collecting), row.indexing);
  }

  // Through the reply: the record's count of collections in progress.
  TestIndex index;
  VolumeStatus entry = usb_entry();
  entry.sync = SyncState::offline;
  (void)index.state().volumes().append(std::move(entry));
  auto record = std::make_shared<VolumeSync>("/mnt/usb/", SyncSettings{}, 100000);
  ASSERT_TRUE(index.state().file_sync_record(record).has_value());
  EXPECT_EQ(status_of(index)["indexing"], false);
  const VolumeSync::Registration collecting(*record);
  EXPECT_EQ(status_of(index)["indexing"], true);
}

TEST(StatusReplyTest, ASyncRecordAddsItsQueueAndSettings) {
  TestIndex index;
  (void)index.state().volumes().append(usb_entry());
  (void)index.state().volumes().append(usb_entry("/mnt/USB/"));  // another mount, byte for byte
  SyncSettings settings;
  settings.quiet = std::chrono::milliseconds(500) + std::chrono::microseconds(999);
  settings.max_wait = SyncSettings::Duration::max();
  auto record = std::make_shared<VolumeSync>("/mnt/usb/", settings, 100000);
  enqueue_changes(*record, {{QueuedChange::Kind::path, "a", {}}, {QueuedChange::Kind::rescan, {}, {}}});
  ASSERT_TRUE(index.state().file_sync_record(record).has_value());

  const auto volumes = status_of(index)["volumes"];
  EXPECT_EQ(volumes[0]["pending_events"], 2);
  EXPECT_EQ(volumes[0]["removal_notify"], false);  // nothing is registered per volume
  EXPECT_EQ(volumes[0]["debounce_ms"].dump(), R"({"max_wait":9223372036854,"min_interval":250,"quiet":500})");
  EXPECT_EQ(volumes[1]["pending_events"], 0);
  EXPECT_EQ(volumes[1]["removal_notify"], false);
  EXPECT_FALSE(volumes[1].contains("debounce_ms"));
  EXPECT_FALSE(volumes[1].contains("recent"));
}

TEST(StatusReplyTest, WorkTheWatchThreadHoldsShowsAsPendingAndApplying) {
  // A watch thread behind (a burst of records, a big tree moved in) holds
  // events not queued yet: the volume is not shown as up to date meanwhile.
  struct BehindWatch final : RunningWatch {
    uint64_t held = 0;
    bool running() const override { return true; }
    int32_t folder_opened(int, std::string_view, int32_t) override { return -1; }
    void take_up(std::string_view) override {}
    uint64_t held_events() const override { return held; }
  };
  TestIndex index;
  VolumeStatus entry = usb_entry();
  entry.sync = SyncState::watching;
  (void)index.state().volumes().append(entry);
  auto record = std::make_shared<VolumeSync>("/mnt/usb/", SyncSettings{}, 100000);
  enqueue_changes(*record, {{QueuedChange::Kind::path, "a", {}}});
  auto watch = std::make_unique<BehindWatch>();
  BehindWatch& behind = *watch;
  ASSERT_TRUE(record->file_watch(std::move(watch)));
  ASSERT_TRUE(index.state().file_sync_record(record).has_value());
  struct Row {
    uint64_t held;
    uint64_t pending;
    const char* sync;
  };
  for (const Row row : {Row{0, 1, "watching"}, Row{5, 6, "applying"}}) {
    behind.held = row.held;
    const auto v = status_of(index)["volumes"][0];
    EXPECT_EQ(v["pending_events"], row.pending);
    EXPECT_EQ(v["sync"], row.sync);
  }
  record->stop_watch();
}

TEST(StatusReplyTest, PublishedVolumesShowMemoryAndPendingCompaction) {
  FixtureIndex index;
  VolumeStatus data = usb_entry("/data/");
  data.volume_id = 2;  // as the fixture published it
  data.recent.push_back(Json{{"events", 1}});
  data.recent.push_back(Json{{"events", 2}});
  (void)index.state().volumes().append(std::move(data));
  (void)index.state().volumes().append(usb_entry("/DATA/"));  // no such published root
  index.edit("/data/", [](engine::Layer& l, const engine::Snapshot& s) {
    testing::add_file(l, s, engine::root_entry, "new.txt", 1);
  });

  auto volumes = status_of(index)["volumes"];
  const auto& m = volumes[0]["memory_bytes"];
  for (const char* key : {"names", "keys", "entries", "objects", "aggs", "ranks", "delta", "total"}) {
    SCOPED_TRACE(key);
    EXPECT_GT(m[key].get<uint64_t>(), 0u);
  }
  EXPECT_EQ(m.size(), 12u);
  EXPECT_EQ(m["total"], m["names"].get<uint64_t>() + m["keys"].get<uint64_t>() + m["entries"].get<uint64_t>() +
                            m["objects"].get<uint64_t>() + m["aggs"].get<uint64_t>() +
                            m["ranks"].get<uint64_t>() + m["perms"].get<uint64_t>() +
                            m["fid_index"].get<uint64_t>() + m["delta"].get<uint64_t>());
  // 6 files and folders below /data/ and one added.
  EXPECT_DOUBLE_EQ(m["per_entry"].get<double>(), m["total"].get<double>() / 7);
  EXPECT_EQ(volumes[0]["pending_compact"], nullptr);
  EXPECT_EQ(volumes[0]["recent"].dump(), R"([{"events":1},{"events":2}])");
  EXPECT_FALSE(volumes[1].contains("memory_bytes"));
  EXPECT_EQ(volumes[1]["pending_compact"], nullptr);

  // One of the six removed: a tenth or more is dead.
  index.edit("/data/", [](engine::Layer& l, const engine::Snapshot& s) { testing::remove_path(l, s, "a.txt"); });
  volumes = status_of(index)["volumes"];
  EXPECT_EQ(volumes[0]["pending_compact"], "dead");
}

// Status requests while a watch queues changes and the volume is marked
// offline: each reply is whole, and the last one sees every change (the
// thread sanitizer build checks the locking).
TEST(StatusReplyTest, RequestsWhileTheQueueAndTheTableChange) {
  TestIndex index;
  (void)index.state().volumes().append(usb_entry());
  auto record = std::make_shared<VolumeSync>("/mnt/usb/", SyncSettings{}, 100000);
  ASSERT_TRUE(index.state().file_sync_record(record).has_value());
  constexpr int batches = 300;
  std::thread watch([&] {
    for (int i = 0; i < batches; ++i) {
      enqueue_changes(*record, {{QueuedChange::Kind::path, std::to_string(i), {}}});
      if (i % 50 == 0) index.state().volumes().mark_offline(0, "감시 루트에 접근할 수 없음");
    }
  });
  uint64_t seen = 0;
  for (int i = 0; i < 100; ++i) {
    const auto v = status_of(index)["volumes"][0];
    const uint64_t pending = v["pending_events"];
    EXPECT_GE(pending, seen);  // the queue only grows here
    seen = pending;
  }
  watch.join();
  const auto v = status_of(index)["volumes"][0];
  EXPECT_EQ(v["pending_events"], batches);
  EXPECT_EQ(v["sync"], "offline");
}

// The status reply prunes the views kept for paging, which frees what only
// they held and may trim the heap: the sync threads and the device handling
// must not wait for that on the volume table or the sync records.
TEST(StatusReplyTest, TheKeptViewsArePrunedOutsideTheTableAndRecordLocks) {
  std::function<bool()> tables_free;  // whether another thread can take both locks now
  std::thread other;                   // that thread, joined once the reply is done
  int trims = 0;
  bool free_at_trim = false;
  TestIndex index([&] {
    ++trims;
    free_at_trim = tables_free();
  });
  WorkerState& state = index.state();
  tables_free = [&] {
    std::promise<void> took;
    std::future<void> done = took.get_future();
    other = std::thread([&state, took = std::move(took)]() mutable {
      state.volumes().read([](const std::vector<VolumeStatus>&) { return 0; });
      state.with_sync_records([](const SyncRecords&) { return 0; });
      took.set_value();
    });
    // Held by the reply, the locks would keep the other thread waiting
    // until the reply is done, long after this.
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  };
  (void)state.volumes().append(usb_entry("/data/"));
  ASSERT_TRUE(state.file_sync_record(std::make_shared<VolumeSync>("/data/", SyncSettings{}, 100000)).has_value());
  index.publish_synthetic("/data/", 50);
  // A second layer replaces the first, whose view is kept for paging and
  // alone holds it; past its retention the next prune lets it go.
  index.edit("/data/", [](engine::Layer& l, const engine::Snapshot& s) {
    testing::add_file(l, s, engine::root_entry, "new.txt", 1);
  });
  index.advance_ms(10000);
  state.freed_since_release().store(uint64_t{1} << 40);  // so that freeing anything trims

  const auto reply = status_of(index);
  if (other.joinable()) other.join();
  EXPECT_EQ(reply["retired_views"], 0);
  EXPECT_EQ(trims, 1);
  EXPECT_TRUE(free_at_trim);
}

TEST(StatusReplyTest, CompactionReasonsInOrder) {
  engine::Snapshot s;
  s.files = 90;
  s.dirs = 10;
  const struct {
    bool hardlink;
    uint32_t live_added, dead;
    const char* reason;  // null: none
  } rows[] = {
      {true, 20000, 50, "hardlink"}, {false, 20000, 50, "added"}, {false, 19999, 10, "dead"},
      {false, 19999, 9, nullptr},    {false, 0, 0, nullptr},      {true, 0, 0, "hardlink"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.live_added) + " added, " + std::to_string(row.dead) + " dead");
    engine::Layer l(100);
    l.needs_compaction = row.hardlink;
    l.live_added = row.live_added;
    l.dead_count = row.dead;
    const auto reason = engine::compaction_reason(s, l);
    if (row.reason) {
      ASSERT_TRUE(reason.has_value());
      EXPECT_EQ(engine::compact_reason_text(*reason), row.reason);
    } else {
      EXPECT_FALSE(reason.has_value());
    }
  }
}

TEST(StatusReplyTest, AnEmptySnapshotDividesByOne) {
  const engine::VolumeView view{std::make_shared<const engine::Snapshot>(),
                                std::make_shared<const engine::Layer>(0), 1};
  const Json m = memory_bytes(view);
  EXPECT_EQ(m["per_entry"].get<double>(), m["total"].get<double>());
  EXPECT_EQ(m["perm_count"], 0);
  EXPECT_EQ(m["fid_index"], 0);
}

}  // namespace
}  // namespace vorna::service
