// Indexing and watching a volume: where its first collection leaves the
// entry, and which change tracking is left running.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "service/volumes/index_volume.h"
#include "service/sync/sync_loop.h"
#include "service/sync/watch_start.h"
#include "tests/service/live_worker.h"

namespace vorna::service {
namespace {

using testing::LiveWorker;

// Each row starts from a fresh worker with one file in its root, so no outcome carries over to the
// next row. After the checks, stop_all_sync must end the watch and the sync thread of any record
// that was filed.
TEST(IndexAndWatch, OutcomesAndWhatKeepsRunning) {
  // A starter that always fails, passed to index_and_watch_volume in place of the default one. Its
  // text is expected back unchanged as the volume's watch_error.
  const SyncThreadStarter refused = [](std::shared_ptr<WorkerState>, size_t, std::shared_ptr<VolumeSync>)
      -> std::expected<void, std::string> { return std::unexpected(std::string("동기화 스레드를 만들 수 없음: x")); };
  struct Row {
    const char* what;
    bool optical;
    bool root_is_file;
    bool stopped_before;  // stop_all_sync ran first
    bool thread_refused;
    VolumeState state;
    SyncState sync;
    std::optional<std::string> watch_error;
    // Whether a sync record is found under the entry's mount after indexing.
    bool filed;
  };
  const Row rows[] = {
      {"watched", false, false, false, false, VolumeState::ready, SyncState::watching, std::nullopt, true},
      {"optical", true, false, false, false, VolumeState::ready, SyncState::unwatched,
       std::string(optical_unwatched_text), false},
      {"collection fails", false, true, false, false, VolumeState::error, SyncState::error,
       "감시 핸들을 열 수 없음(오류 20)", false},
      {"after stop_all_sync", false, false, true, false, VolumeState::ready, SyncState::unwatched,
       std::string(watch_stopped_text), false},
      // Nothing would apply its changes: never "watching".
      {"sync thread refused", false, false, false, true, VolumeState::ready, SyncState::error,
       "동기화 스레드를 만들 수 없음: x", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LiveWorker w;
    std::ofstream(w.root() + "a.txt") << "x";
    size_t index = w.add_volume(row.optical);
    if (row.root_is_file) {
      // An entry whose mount is a file.
      std::ofstream(w.root() + "file") << "x";
      // Appends a copy of the first entry with its mount set to a regular file, and moves index to
      // the copy. Collecting it then fails with the not-a-folder error checked below.
      index = w.state()->volumes().append([&] {
        VolumeStatus s = w.status(index);
        s.mount = w.root() + "file";
        return s;
      }());
    }
    // With sync already stopped, indexing still leaves the volume ready, but unwatched and with no
    // record filed.
    if (row.stopped_before) stop_all_sync(*w.state());
    if (row.thread_refused) {
      index_and_watch_volume(w.state(), index, refused);
    } else {
      index_and_watch_volume(w.state(), index);
    }
    const VolumeStatus s = w.status(index);
    EXPECT_EQ(s.state, row.state);
    EXPECT_EQ(s.sync, row.sync);
    EXPECT_EQ(s.watch_error, row.watch_error);
    if (row.root_is_file) {
      EXPECT_EQ(s.error, "폴더가 아닙니다: " + w.root() + "file");
    }
    // Only the watched row files a record, and that record must have a running watch and a nonzero
    // volume id.
    const auto record = w.state()->find_sync_record(s.mount);
    EXPECT_EQ(record != nullptr, row.filed);
    if (record) {
      EXPECT_TRUE(record->watch_running());
      EXPECT_NE(record->volume_id(), 0u);
    }
    // The record pointer is still held here, so its stopped watch and thread can be checked after
    // stop_all_sync.
    stop_all_sync(*w.state());
    if (record) {
      EXPECT_FALSE(record->watch_running());
      EXPECT_FALSE(record->has_sync_thread());
    }
  }
}

// Both entries mount the same root, so indexing the second one files a new record under that
// mount.
TEST(IndexAndWatch, ASecondRecordForOneMountStopsTheFirstOnesThreads) {
  LiveWorker w;
  const size_t first = w.add_volume();
  const size_t second = w.add_volume();
  index_and_watch_volume(w.state(), first);
  const auto old_record = w.state()->find_sync_record(w.root());
  ASSERT_TRUE(old_record);
  index_and_watch_volume(w.state(), second);
  const auto new_record = w.state()->find_sync_record(w.root());
  ASSERT_TRUE(new_record);
  // The replaced record must have been asked to stop and must have no running watch or sync thread
  // left.
  EXPECT_NE(new_record, old_record);
  EXPECT_TRUE(old_record->stop_requested());
  EXPECT_FALSE(old_record->watch_running());
  EXPECT_FALSE(old_record->has_sync_thread());
  EXPECT_TRUE(new_record->watch_running());
  stop_all_sync(*w.state());
  stop_all_sync(*w.state());  // a second call does nothing
  // After two stop_all_sync calls, no sync record remains.
  EXPECT_EQ(w.state()->with_sync_records([](const SyncRecords& r) { return r.size(); }), 0u);
}

}  // namespace
}  // namespace vorna::service
