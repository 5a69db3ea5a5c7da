// service/worker/volume_table.h: the owner of the worker's public record of every
// volume (the volume table). Its methods are the only writers of an entry:
// each names one step of a volume's life (its first collection, an applied
// batch, a compaction, its removal and return) and makes that step's
// changes together under the table lock, so no reader sees half of one.
//
// An entry is appended once and never removed or moved: its index names the
// volume for indexing, sync and device handling. An index past the table's
// end is a programming fault (std::out_of_range) except where a method says
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/collect.h"
#include "engine/engine.h"
#include "service/worker/reply_writer.h"
#include "service/worker/volume_status.h"

namespace vorna::service {

// What a first collection needs from the entry it starts.
struct CollectionStart {
  std::string mount;
  std::shared_ptr<engine::CollectProgress> progress;
  bool optical = false;
};

// One applied change batch (or full re-collection in its place), as the
// entry records it.
struct AppliedBatch {
  engine::VolumeView view;           // as published
  bool rescanned = false;            // a full re-collection
  bool root_is_mount = false;        // what that re-collection saw of the root
  uint64_t failed_relists = 0;       // folder listings of the batch that failed
  uint64_t checked_ms = 0;           // Unix ms: the batch's drain, when the volume was last found
  uint64_t pending_events = 0;       // events queued meanwhile: "applying" again rather than "watching"
  Json report;                       // the apply report (last_update)
  std::optional<Json> trace;         // a trace record, when tracing is on
};

class VolumeTable {
 public:
  VolumeTable() = default;
  VolumeTable(const VolumeTable&) = delete;
  VolumeTable& operator=(const VolumeTable&) = delete;

  // Appends an entry and returns its index, which names the volume from
  // then on.
  size_t append(VolumeStatus status);

  // Runs fn(const std::vector<VolumeStatus>&) under the table lock and
  // returns its result. The lock is never held across a collection, probe,
  // sleep or join, and is taken before the sync-record lock when both are
  // held.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    std::lock_guard lock(mu_);
    return fn(static_cast<const std::vector<VolumeStatus>&>(table_));
  }

  // A copy of entry `index`.
  [[nodiscard]] VolumeStatus entry(size_t index) const;

  // ---- The first collection ----
  // "indexing" in both states; returns what the collection needs.
  [[nodiscard]] CollectionStart begin_collection(size_t index);
  // Why the volume is not (or no longer) watched.
  void set_watch_error(size_t index, std::string text);
  // Published: "ready", its counts and times. `watched` leaves the sync
  // state "indexing" until the sync thread runs, else "unwatched".
  void collected(size_t index, const engine::Registration& r, bool root_is_mount, bool watched);
  // The volume went away during the collection: "queued" again, offline
  // (offline_since_ms keeps an earlier time).
  void collection_interrupted(size_t index);
  // The collection (or the thread for it) failed: "error" in both states.
  void collection_failed(size_t index, std::string error);
  // The sync thread could not start: nothing applies the volume's changes.
  void sync_thread_failed(size_t index, std::string why);
  // The sync thread runs: "watching" unless the state moved on meanwhile.
  void sync_thread_started(size_t index);

  // ---- Change tracking ----
  // Sets the sync state only when the volume is ready; otherwise (or past
  // the table's end) changes nothing.
  void set_sync_if_ready(size_t index, SyncState sync);
  // An apply stopped for the re-collection queued since: "applying".
  void apply_superseded(size_t index);
  // An applied batch: counts from its view, "ready", "watching" (or
  // "applying" with events pending), no offline time or watch error.
  void applied(size_t index, AppliedBatch batch);
  // An apply that failed: offline when the volume is away (`offline`) or
  // its root is no folder any more (`root_is_folder` false), else "error";
  // `why` in watch_error.
  void apply_failed(size_t index, bool offline, bool root_is_folder, std::string why);
  // A compaction published: its report and the entries it counted.
  void compacted(size_t index, Json report, uint64_t entries);
  // The kernel's watch limit ended the watch: indexed as it is, unwatched.
  void watch_limit_reached(size_t index, std::string why);
  // Whether the root was a mount's root when entry `index`, or the newest
  // entry of `mount` (false when none), was last collected.
  [[nodiscard]] bool root_is_mount(size_t index) const;
  [[nodiscard]] bool newest_root_is_mount(std::string_view mount) const;

  // ---- Removal and return ----
  // Marks the entry offline with `why` in watch_error. offline_since_ms
  // keeps its first time while the entry stays offline; `state` is kept. An
  // index past the table's end changes nothing.
  void mark_offline(size_t index, std::string_view why);
  // The same medium came back: the last identity check's note goes.
  void returned(size_t index);

 private:
  mutable std::mutex mu_;
  std::vector<VolumeStatus> table_;  // guarded by mu_; entries never move
};

}  // namespace vorna::service
