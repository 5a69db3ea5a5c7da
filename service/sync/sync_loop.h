// service/sync/sync_loop.h: the "vorna-sync" thread of a watched volume. It
// waits for changes in the volume's queue, lets them settle, commits them
// as one batch, folds a grown change layer into a new snapshot, and keeps
// the volume's change watch running.
//
// Debounce, with the defaults (quiet 300 ms, maximum wait 2000 ms, minimum
// interval 250 ms): a lone change is applied about 300 ms after it came; a
// stream that never pauses for 300 ms is applied 2000 ms after its first
// change; two commits are never closer than the minimum interval or 8 times
// the previous commit's duration, whichever is longer. Folders whose
// listing failed are listed again while the volume is idle: 1 s after the
// last commit, then after twice the last wait each time they fail again,
// up to a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/worker/sync_record.h"
#include "service/worker/worker.h"

namespace vorna::service {

// Everything the loop does besides handling its queue. The worker's own
// (worker_sync_driver) reaches the engine, the status table and the disk;
// tests drive the loop on a clock of their own, never sleeping.
class SyncDriver {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~SyncDriver() = default;

  [[nodiscard]] virtual Clock::time_point now() = 0;
  // Waits for the queue's wake (its lock released meanwhile) until the
  // wake sequence moves or `timeout` has passed.
  virtual void wait(VolumeSync::QueueLock& queue, Clock::duration timeout) = 0;
  // Shows that a batch is on its way.
  virtual void set_applying() = 0;
  // Applies a batch (commit_apply) and lists the folders owed a listing
  // with it; an empty batch lists those alone.
  virtual void commit(ChangeBatch batch) = 0;
  // Whether the volume's layer is due to be folded into a new snapshot.
  [[nodiscard]] virtual bool compaction_due() = 0;
  // Folds it; may set `not_before`, the earliest time of the next one.
  virtual void compact(std::optional<Clock::time_point>& not_before) = 0;
  [[nodiscard]] virtual bool watch_running() = 0;
  [[nodiscard]] virtual bool root_is_folder() = 0;
  // start_watch; false when it failed.
  [[nodiscard]] virtual bool restart_watch() = 0;
  // VolumeTable::mark_offline with "감시 루트에 접근할 수 없음".
  virtual void mark_offline() = 0;
  // Shows the volume "unwatched" with the watch-limit warning.
  virtual void mark_unwatched() = 0;
  // The folders whose listing failed, owed a listing (the carry of the
  // last commit, which commits alone write); empty when none.
  [[nodiscard]] virtual const std::vector<std::string>& relist_owed() {
    static const std::vector<std::string> none;
    return none;
  }
  // Lets go of the replaced query views whose paging time is over, and of
  // the heap pages they alone held, when no request comes to do it; after
  // a large batch, hands the heap's free pages back too. Called while idle,
  // at least once per idle wait.
  virtual void give_back_memory() {}
};

inline constexpr std::string_view root_unreachable_text = "감시 루트에 접근할 수 없음";

// The thread body: returns once the record's stop is requested, or once
// the kernel's watch limit has ended the watch (the volume then stays
// unwatched, with every change queued until then applied). A watch that
// ended otherwise is started again before the one re-collection that
// covers what it missed.
void sync_loop(VolumeSync& sync, SyncDriver& driver);

// The driver of a worker's volume at `index` of its table.
[[nodiscard]] std::unique_ptr<SyncDriver> worker_sync_driver(std::shared_ptr<WorkerState> state,
                                                             size_t index,
                                                             std::shared_ptr<VolumeSync> sync);

// Starts the "vorna-sync" thread of the volume and files it in the record.
// Refused (nothing started) once the record is stopped, so that no thread
// outlives stop_all_sync; the error text is the system's reason otherwise.
[[nodiscard]] std::expected<void, std::string> start_sync_thread(std::shared_ptr<WorkerState> state,
                                                                 size_t index,
                                                                 std::shared_ptr<VolumeSync> sync);

// Stops the volume's change tracking: requests the record's stop (which
// cancels its work and wakes the sync thread), stops the watch and joins
// the sync thread. Never on the sync thread itself.
void stop_sync_thread(VolumeSync& sync);

}  // namespace vorna::service
