/*
 * Tests how an engine volume description becomes a worker's volume status and how the worker's
 * volume table changes it. `new_volume_status` turns a `VolumeInfo` into a `VolumeStatus`, and
 * `volume_status` renders that as a JSON object, with its second argument as the pending event
 * count. Bus numbers and drive and media kinds become texts and an optical flag. The last two
 * tests go through a `TestIndex`'s `WorkerState`: `append` returns the new entry's index, and
 * `mark_offline` and `set_sync_if_ready` change entries in place by index.
 */
#include "service/worker/volume_status.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "service/worker/worker.h"
#include "tests/service/test_index.h"

namespace vorna::service {
namespace {

// A removable exFAT volume on bus 7, which the bus table below names "USB"; each test starts from
// it and changes only the fields it checks.
engine::VolumeInfo usb_stick() {
  engine::VolumeInfo v;
  v.root = "/mnt/usb/";
  v.label = "STICK";
  v.fs_name = "exfat";
  v.serial = 0xA1B2C3D4;
  v.bus_type = 7;
  v.drive_type = engine::DriveType::Removable;
  v.media = engine::MediaKind::Ssd;
  v.degree = 2;
  v.policy = "비회전식: 제한된 병렬";
  return v;
}

TEST(VolumeStatusTest, AFreshEntryIsQueuedWithEverythingElseEmpty) {
  const VolumeStatus s = new_volume_status(usb_stick());
  EXPECT_EQ(s.serial, 0xA1B2C3D4u);
  EXPECT_TRUE(s.recent.empty());
  // The keys come out in alphabetical order; everything not yet known is null, every count is
  // zero, and both state and sync read "queued".
  EXPECT_EQ(volume_status(s, 0).dump(),
            R"({"bus":"USB","compactions":0,"concurrency":2,"denied_dirs":0,"entries":0,)"
            R"("error":null,"error_dirs":0,"failed_relists":0,"fs":"exfat","identity_note":null,"index_ms":null,)"
            R"("label":"STICK","last_checked_ms":null,"last_compact":null,"last_indexed_ms":null,)"
            R"("last_update":null,"media":"Ssd","mount":"/mnt/usb/","offline_since_ms":null,)"
            R"("optical":false,"pending_events":0,"policy":"비회전식: 제한된 병렬","progress_dirs":0,)"
            R"("progress_entries":0,"rescans":0,"skipped":0,"state":"queued","sync":"queued",)"
            R"("updates":0,"watch_error":null})");
}

TEST(VolumeStatusTest, FilledFieldsShowTheirValues) {
  VolumeStatus s = new_volume_status(usb_stick());
  s.progress->dirs = 3;
  s.progress->entries = 40;
  s.index_ms = 12.5;
  s.last_indexed_ms = 1700000000000;
  s.error = "폴더가 아닙니다: /mnt/usb/";
  s.last_update = Json{{"events", 2}};
  s.recent.push_back(Json{{"events", 2}});  // not part of this object
  const Json o = volume_status(s, 7);
  // Thirty keys, as many as the fresh object has, so filled fields add none and `recent` adds
  // nothing.
  EXPECT_EQ(o.size(), 30u);
  EXPECT_EQ(o["progress_dirs"], 3);
  EXPECT_EQ(o["progress_entries"], 40);
  EXPECT_EQ(o["index_ms"], 12.5);
  EXPECT_EQ(o["last_indexed_ms"], 1700000000000);
  EXPECT_EQ(o["error"], "폴더가 아닙니다: /mnt/usb/");
  EXPECT_EQ(o["last_update"].dump(), R"({"events":2})");
  // The second argument of `volume_status`, 7 here, is what `pending_events` shows.
  EXPECT_EQ(o["pending_events"], 7);

  // A NaN or infinite `index_ms` comes out as null rather than as a number.
  for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    s.index_ms = bad;
    EXPECT_TRUE(volume_status(s, 0)["index_ms"].is_null());
  }
}

TEST(VolumeStatusTest, BusNamesAndTheOpticalFlag) {
  const struct {
    std::optional<uint32_t> bus;
    const char* name;
  } buses[] = {{1, "SCSI"}, {3, "ATA"},  {6, "other"}, {7, "USB"},     {11, "SATA"},
               {15, "FileBackedVirtual"}, {17, "NVMe"}, {18, "other"}, {0, "other"},
               {std::nullopt, "unknown"}};
  // Bus numbers missing from the table (6, 18 and 0 here) read "other", and an absent bus reads
  // "unknown".
  for (const auto& row : buses) {
    SCOPED_TRACE(row.name);
    engine::VolumeInfo v = usb_stick();
    v.bus_type = row.bus;
    EXPECT_EQ(new_volume_status(v).bus, row.name);
  }

  const struct {
    engine::DriveType drive;
    engine::MediaKind media;
    bool optical;
    const char* media_text;
  } kinds[] = {
      {engine::DriveType::Fixed, engine::MediaKind::Hdd, false, "Hdd"},
      {engine::DriveType::CdRom, engine::MediaKind::Unknown, true, "Unknown"},  // a DVD drive
      {engine::DriveType::Removable, engine::MediaKind::Optical, true, "Optical"},
      {engine::DriveType::Remote, engine::MediaKind::Network, false, "Network"},
  };
  // Optical holds for a CdRom drive even with Unknown media, and for Optical media on a removable
  // drive; the media text follows the media kind alone.
  for (const auto& row : kinds) {
    SCOPED_TRACE(row.media_text);
    engine::VolumeInfo v = usb_stick();
    v.drive_type = row.drive;
    v.media = row.media;
    const VolumeStatus s = new_volume_status(v);
    EXPECT_EQ(s.optical, row.optical);
    EXPECT_EQ(s.media, row.media_text);
  }
  EXPECT_EQ(drive_type_text(engine::DriveType::CdRom), "CdRom");
  EXPECT_EQ(drive_type_text(engine::DriveType::RamDisk), "RamDisk");
}

TEST(VolumeStatusTest, MarkingOfflineKeepsTheFirstTimeAndTheState) {
  testing::TestIndex index;
  WorkerState& state = index.state();
  VolumeStatus ready = new_volume_status(usb_stick());
  ready.state = VolumeState::ready;
  ready.sync = SyncState::watching;
  ASSERT_EQ(state.volumes().append(std::move(ready)), 0u);

  // Only entry 0 exists yet, so this call changes nothing and adds no entry, as the final size of
  // 2 shows.
  state.volumes().mark_offline(1, "감시 루트에 접근할 수 없음");  // past the end: nothing
  state.volumes().mark_offline(0, "장치가 제거됨");
  const auto first = state.volumes().read([](const auto& t) { return t[0]; });
  EXPECT_EQ(first.state, VolumeState::ready);
  EXPECT_EQ(first.sync, SyncState::offline);
  EXPECT_EQ(first.watch_error, "장치가 제거됨");
  ASSERT_TRUE(first.offline_since_ms.has_value());

  // An entry already offline since 5: marking it again must keep that first time while it takes
  // the new error text.
  VolumeStatus away = new_volume_status(usb_stick());
  away.state = VolumeState::ready;
  away.sync = SyncState::offline;
  away.offline_since_ms = 5;
  ASSERT_EQ(state.volumes().append(std::move(away)), 1u);
  state.volumes().mark_offline(1, "감시 루트에 접근할 수 없음");
  // `entry` gives one entry by index, and `read` runs its callable over the whole table.
  const auto again = state.volumes().entry(1);
  EXPECT_EQ(again.offline_since_ms, 5);
  EXPECT_EQ(again.watch_error, "감시 루트에 접근할 수 없음");
  EXPECT_EQ(state.volumes().read([](const auto& t) { return t.size(); }), 2u);
}

TEST(VolumeStatusTest, SyncStateChangesOnlyOnAReadyVolume) {
  testing::TestIndex index;
  WorkerState& state = index.state();
  const VolumeState states[] = {VolumeState::queued, VolumeState::indexing, VolumeState::ready,
                                VolumeState::error};
  for (const VolumeState st : states) {
    VolumeStatus s = new_volume_status(usb_stick());
    s.state = st;
    s.sync = SyncState::offline;
    (void)state.volumes().append(std::move(s));
  }
  // The index runs one past the last entry, so `set_sync_if_ready` is also given an index with no
  // entry, which must change nothing.
  for (size_t i = 0; i <= std::size(states); ++i) state.volumes().set_sync_if_ready(i, SyncState::applying);
  state.volumes().read([](const auto& t) {
    for (const VolumeStatus& s : t) {
      SCOPED_TRACE(volume_state_text(s.state));
      // Only the ready entry moves to applying; queued, indexing and error entries keep offline.
      EXPECT_EQ(s.sync, s.state == VolumeState::ready ? SyncState::applying : SyncState::offline);
    }
  });
}

}  // namespace
}  // namespace vorna::service
