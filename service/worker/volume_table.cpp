/*
 * Implements the volume table's methods. Each one takes the single mutex, finds the entry by index
 * and changes every field its step touches before releasing the lock. Times come from the Unix
 * clock and are read before the lock is taken, so the clock call stays outside the locked section.
 * Two fields move separately: `state` follows collection (indexing, ready, queued, error), while
 * `sync` follows change tracking (indexing, watching, applying, offline, error, unwatched).
 */
#include "service/worker/volume_table.h"

#include <utility>

#include "platform/clock.h"

namespace vorna::service {

namespace {

// Unix milliseconds, cast to the signed type that the entry's time fields hold.
int64_t now_ms() { return static_cast<int64_t>(platform::unix_now_ms()); }

}  // namespace

size_t VolumeTable::append(VolumeStatus status) {
  std::lock_guard lock(mu_);
  table_.push_back(std::move(status));
  // The new entry is the last one, so its index is size minus one. Entries are never erased, so
  // this index stays valid.
  return table_.size() - 1;
}

VolumeStatus VolumeTable::entry(size_t index) const {
  std::lock_guard lock(mu_);
  // `at` throws std::out_of_range past the end. The copy means the caller keeps no reference into
  // the vector once the lock is gone.
  return table_.at(index);
}

CollectionStart VolumeTable::begin_collection(size_t index) {
  std::lock_guard lock(mu_);
  VolumeStatus& s = table_.at(index);
  s.state = VolumeState::indexing;
  s.sync = SyncState::indexing;
  // Mount and progress pointer are copied out under the lock, so the collection itself runs
  // without it.
  return CollectionStart{s.mount, s.progress, s.optical};
}

void VolumeTable::set_watch_error(size_t index, std::string text) {
  std::lock_guard lock(mu_);
  table_.at(index).watch_error = std::move(text);
}

void VolumeTable::collected(size_t index, const engine::Registration& r, bool root_is_mount,
                            bool watched) {
  const engine::Snapshot& snap = *r.snapshot;
  const int64_t t = now_ms();
  std::lock_guard lock(mu_);
  VolumeStatus& s = table_.at(index);
  s.state = VolumeState::ready;
  s.index_ms = r.elapsed_ms;
  s.last_indexed_ms = t;
  s.last_checked_ms = t;
  // Entries are files plus directories of the published snapshot: 900 files and 100 dirs give
  // 1000.
  s.entries = snap.files + snap.dirs;
  s.denied_dirs = snap.denied_dirs;
  s.error_dirs = snap.error_dirs;
  s.skipped = snap.skipped;
  s.root_is_mount = root_is_mount;
  s.volume_id = r.volume.volume_id;
  // A watched volume shows "watching" once its sync thread runs.
  s.sync = watched ? SyncState::indexing : SyncState::unwatched;
}

void VolumeTable::collection_interrupted(size_t index) {
  const int64_t t = now_ms();
  std::lock_guard lock(mu_);
  VolumeStatus& s = table_.at(index);
  s.state = VolumeState::queued;
  // An earlier offline time is kept: an entry offline since 1000 stays at 1000 rather than moving
  // to now.
  if (!s.offline_since_ms) s.offline_since_ms = t;
  s.sync = SyncState::offline;
}

void VolumeTable::collection_failed(size_t index, std::string error) {
  std::lock_guard lock(mu_);
  VolumeStatus& s = table_.at(index);
  s.state = VolumeState::error;
  s.sync = SyncState::error;
  s.error = std::move(error);
}

void VolumeTable::sync_thread_failed(size_t index, std::string why) {
  std::lock_guard lock(mu_);
  VolumeStatus& s = table_.at(index);
  s.sync = SyncState::error;
  s.watch_error = std::move(why);
}

void VolumeTable::sync_thread_started(size_t index) {
  std::lock_guard lock(mu_);
  VolumeStatus& s = table_.at(index);
  // Only an entry still "indexing" becomes "watching". If a failure or the watch limit already set
  // another sync state, that state stays.
  if (s.sync == SyncState::indexing) s.sync = SyncState::watching;
}

void VolumeTable::set_sync_if_ready(size_t index, SyncState sync) {
  std::lock_guard lock(mu_);
  // A bounds check instead of `at`: an index past the end is ignored rather than thrown.
  if (index < table_.size() && table_[index].state == VolumeState::ready) table_[index].sync = sync;
}

void VolumeTable::apply_superseded(size_t index) {
  std::lock_guard lock(mu_);
  table_.at(index).sync = SyncState::applying;
}

void VolumeTable::applied(size_t index, AppliedBatch batch) {
  const engine::Snapshot& snap = *batch.view.snapshot;
  const engine::Layer& layer = *batch.view.layer;
  const uint64_t base = snap.files + snap.dirs;
  const int64_t t = now_ms();
  std::lock_guard lock(mu_);
  VolumeStatus& s = table_.at(index);
  // Dead entries are subtracted without going below zero, then live additions are added. Base
  // 1000, dead 30, added 5 gives 975; base 10, dead 20, added 5 gives 5.
  s.entries = (base > layer.dead_count ? base - layer.dead_count : 0) + layer.live_added;
  s.volume_id = snap.volume_id;
  // Denied and failed folder counts are recomputed from snapshot and layer together, replacing the
  // counts the collection stored.
  const engine::UnreadableFolders unreadable = engine::unreadable_folders(snap, layer);
  s.denied_dirs = unreadable.denied;
  s.error_dirs = unreadable.failed;
  s.skipped = snap.skipped;
  s.updates += 1;
  s.failed_relists += batch.failed_relists;
  s.state = VolumeState::ready;
  // Only a full re-collection counts as a rescan and moves last_indexed_ms and root_is_mount; a
  // plain batch leaves them as they were.
  if (batch.rescanned) {
    s.rescans += 1;
    s.last_indexed_ms = t;
    s.root_is_mount = batch.root_is_mount;
  }
  // The checked time is the batch's own drain time, not the time this method runs.
  s.last_checked_ms = static_cast<int64_t>(batch.checked_ms);
  s.offline_since_ms.reset();
  s.watch_error.reset();
  // Events queued during the apply keep the volume applying: 0 pending gives "watching", 3 gives
  // "applying".
  s.sync = batch.pending_events == 0 ? SyncState::watching : SyncState::applying;
  if (batch.trace) {
    // The list is bounded: once it holds more than max_recent_records, the oldest records go from
    // the front.
    s.recent.push_back(std::move(*batch.trace));
    while (s.recent.size() > max_recent_records) s.recent.pop_front();
  }
  s.last_update = std::move(batch.report);
}

void VolumeTable::apply_failed(size_t index, bool offline, bool root_is_folder, std::string why) {
  const int64_t t = now_ms();
  std::lock_guard lock(mu_);
  VolumeStatus& s = table_.at(index);
  if (offline) {
    if (!s.offline_since_ms) s.offline_since_ms = t;
    s.sync = SyncState::offline;
  } else if (root_is_folder) {
    // The root is still a folder, so the failure is not an absence: the state is "error" and
    // offline_since_ms is untouched.
    s.sync = SyncState::error;
  } else {
    // The root is no folder: this counts as offline, and the time is reset only when entering
    // offline from another sync state.
    if (s.sync != SyncState::offline) s.offline_since_ms = t;
    s.sync = SyncState::offline;
  }
  s.watch_error = std::move(why);
}

void VolumeTable::compacted(size_t index, Json report, uint64_t entries) {
  std::lock_guard lock(mu_);
  VolumeStatus& s = table_.at(index);
  s.compactions += 1;
  s.last_compact = std::move(report);
  // The compaction's own count replaces entries outright instead of deriving it from a view.
  s.entries = entries;
}

void VolumeTable::watch_limit_reached(size_t index, std::string why) {
  std::lock_guard lock(mu_);
  VolumeStatus& s = table_.at(index);
  // Only the sync state changes; `state` stays, so the volume remains searchable as last indexed.
  s.sync = SyncState::unwatched;
  s.watch_error = std::move(why);
}

bool VolumeTable::root_is_mount(size_t index) const {
  std::lock_guard lock(mu_);
  return table_.at(index).root_is_mount;
}

bool VolumeTable::newest_root_is_mount(std::string_view mount) const {
  std::lock_guard lock(mu_);
  // The search runs from the end so that the newest entry of a mount appended more than once
  // decides.
  for (auto it = table_.rbegin(); it != table_.rend(); ++it) {
    if (it->mount == mount) return it->root_is_mount;
  }
  return false;
}

void VolumeTable::mark_offline(size_t index, std::string_view why) {
  const int64_t t = now_ms();
  std::lock_guard lock(mu_);
  // Unlike most methods here, an index past the end returns quietly rather than throwing.
  if (index >= table_.size()) return;
  VolumeStatus& s = table_[index];
  // While already offline, the first offline time is kept; coming from any other sync state, it is
  // set to now.
  if (s.sync != SyncState::offline) s.offline_since_ms = t;
  s.sync = SyncState::offline;
  s.watch_error = std::string(why);
}

void VolumeTable::returned(size_t index) {
  std::lock_guard lock(mu_);
  // Only the identity note is cleared; the offline time, sync state and watch error are left for
  // other methods.
  table_.at(index).identity_note.reset();
}

}  // namespace vorna::service
