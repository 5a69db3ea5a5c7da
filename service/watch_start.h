// service/watch_start.h: a watched volume's change watch and the hand-off
// of its events to the volume's pending queue.
//
// The watch runs on its own "vorna-watch" thread (engine/change_watcher.h).
// Its sink holds only a weak reference to the volume's VolumeSync: a watch
// that outlives its record throws its events away. Every batch is folded
// into the queue under one lock and wakes the sync thread once.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/change_watcher.h"
#include "engine/snapshot.h"
#include "service/sync_record.h"

namespace vorna::service {

// Starts watching the record's mount and files the watch in its slot,
// stopping (and joining) any earlier one first. The error texts are
// ChangeWatcher::start's; a record that has been stopped keeps no watch
// and gets "변경 감시가 중지됨". On failure the slot is left as it was.
[[nodiscard]] std::expected<void, std::string> start_watch(const std::shared_ptr<VolumeSync>& sync);

// Text of start_watch on a stopped record.
inline constexpr std::string_view watch_stopped_text = "변경 감시가 중지됨";

// Takes the running watch out of its slot and stops it; an empty slot is
// left alone, so the call may be repeated.
void stop_volume_watch(VolumeSync& sync);

// True while the slot holds a watch whose thread has not ended.
[[nodiscard]] bool watch_is_running(VolumeSync& sync);

// Folds one watch batch into the queue: added, removed and modified paths
// and renames as such, rescan and error events as a re-collection.
void enqueue_watch_events(VolumeSync& sync, engine::WatchBatch batch);

// Asks for a full re-collection (after a watch was started again).
void enqueue_rescan(VolumeSync& sync);

// Adds the watch of every folder of `snapshot` (its root's own watch
// exists already) by path. Stands in for the collection telling the watch
// of each folder as it opens it: a folder changed between its listing and
// this call is not seen until its next change.
void add_watches_from_snapshot(VolumeSync& sync, const engine::Snapshot& snapshot);

}  // namespace vorna::service
