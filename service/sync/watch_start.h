// service/sync/watch_start.h: a watched volume's change watch and the hand-off
// of its events to the volume's pending queue.
//
// The watch runs on its own "vorna-watch" thread (engine/change_watcher.h).
// Its sink holds only a weak reference to the volume's VolumeSync: a watch
// that outlives its record throws its events away. Every batch is folded
// into the queue under one lock and wakes the sync thread once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/change_watcher.h"
#include "engine/collect.h"
#include "service/worker/sync_record.h"

namespace vorna::service {

// Starts watching the record's mount and files the watch in its slot,
// stopping (and joining) any earlier one first. The error texts are
// ChangeWatcher::start's; a record that has been stopped keeps no watch
// and gets "변경 감시가 중지됨". On failure the slot is left as it was.
[[nodiscard]] std::expected<void, std::string> start_watch(const std::shared_ptr<VolumeSync>& sync);

// Text of start_watch on a stopped record.
inline constexpr std::string_view watch_stopped_text = "변경 감시가 중지됨";

// Folds one watch batch into the queue: added, removed and modified paths,
// renames and folders to list again as such, rescan events as a
// re-collection. A rename is also told to the record (VolumeSync::
// folder_renamed: a mount below the folder moved with it). An error event
// (the watch has ended) is only counted: the
// sync thread restarts the watch and then asks for the re-collection; the
// watch limit and an unmounted root flag the record instead. False when the
// queue wants no more paths: a re-collection is pending (asked for, or the
// queue's bound was passed), or the volume's watch has ended.
bool enqueue_watch_events(VolumeSync& sync, engine::WatchBatch batch);
// The same, with the batch stamped `now` and `unix_ms` (monotonic and wall
// clock) as enqueue_changes stamps it.
bool enqueue_watch_events(VolumeSync& sync, engine::WatchBatch batch, std::chrono::steady_clock::time_point now,
                          double unix_ms);

// Asks for a full re-collection (after a watch was started again).
void enqueue_rescan(VolumeSync& sync);

// Tells the record's running watch of every folder a collection opens, so
// that the folder is watched before its entries are read and no change
// between the listing and the watch is lost. Safe from every walking
// thread at once.
class WatchFolderHook final : public engine::FolderHook {
 public:
  explicit WatchFolderHook(VolumeSync& sync) : sync_(sync) {}
  int32_t folder_opened(uint32_t folder_id, int32_t parent_tag, int dir_fd, std::string_view path) override;

 private:
  VolumeSync& sync_;
};

}  // namespace vorna::service
