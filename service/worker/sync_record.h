// service/worker/sync_record.h: what links a watched volume's change watch, its
// sync thread, the device handling, the status reply and the worker's
// shutdown: the volume's debounce settings, its flags, its thread slots and
// the queue of changes waiting to be applied.
//
// One VolumeSync per watched volume, shared (std::shared_ptr) by all of
// them and filed in the worker state's sync-record map under its mount.
// Nothing here starts a thread: the slots are filled by whoever starts the
// watch and the sync thread, and emptied (and joined) by whoever stops them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vorna::service {

// The debounce of one volume, read from the environment when the volume is
// set up and never changed. Held in the monotonic clock's own unit so that
// comparing with clock differences cannot overflow; a larger setting
// saturates at the largest duration.
struct SyncSettings {
  using Duration = std::chrono::steady_clock::duration;
  Duration quiet = std::chrono::milliseconds(300);         // VORNA_SYNC_QUIET_MS
  Duration max_wait = std::chrono::milliseconds(2000);     // VORNA_SYNC_MAX_WAIT_MS
  Duration min_interval = std::chrono::milliseconds(250);  // VORNA_SYNC_MIN_INTERVAL_MS

  // The three variables, each falling back to its default above.
  [[nodiscard]] static SyncSettings from_environment();
};

// A millisecond setting's text as a duration: an optional "+" and one or
// more decimal digits of a u64, nothing else; anything else, or none, gives
// `fallback`. Values beyond the duration's range saturate.
//   "500", "+500"     => 500 ms
//   "0"               => 0
//   " 5", "5ms", "-5", "", "+", "18446744073709551616" => fallback
//   "18446744073709551615" => Duration::max()
[[nodiscard]] SyncSettings::Duration parse_millis(std::optional<std::string_view> text,
                                                  SyncSettings::Duration fallback) noexcept;

// parse_millis of the environment variable `name`.
[[nodiscard]] SyncSettings::Duration env_millis(const char* name,
                                                SyncSettings::Duration fallback) noexcept;

// Whole milliseconds of a setting, as the status reply shows it.
[[nodiscard]] uint64_t whole_ms(SyncSettings::Duration d) noexcept;

// Changes waiting for the sync thread and, once drained, the input of one
// commit.
struct ChangeBatch {
  std::vector<std::string> paths;  // relative paths of added, removed, modified entries; arrival order, duplicates kept
  std::vector<std::pair<std::string, std::string>> renames;  // (from, to), arrival order
  std::vector<std::string> folders;  // relative paths of folders to list again themselves (attributes changed)
  std::vector<std::string> trees;    // relative paths of new folders to read whole
  uint64_t events = 0;    // every watch event since the last drain, dropped ones included
  bool rescan = false;    // collect the volume again in full instead
  std::optional<double> first;  // Unix ms with fraction: first queued since the last drain
  std::optional<double> last;   // Unix ms with fraction: last queued
  uint64_t drained_ms = 0;      // Unix ms when taken from the queue
  double drained = 0;           // the same with fraction

  [[nodiscard]] bool has_work() const noexcept {
    return !paths.empty() || !renames.empty() || !folders.empty() || !trees.empty() || rescan;
  }

  // A batch without work stamped with the drain time (two clock readings).
  [[nodiscard]] static ChangeBatch empty();
};

// One change as the queue takes it: a path of an added, removed or modified
// entry, a rename, a folder to list again itself, a new folder to read
// whole, or a demand for a full
// re-collection (the watch's overflow, rescan and error events, or a
// restarted watch).
struct QueuedChange {
  enum class Kind : uint8_t { path, rename, folder, tree, rescan };
  Kind kind = Kind::path;
  std::string path;  // the path or folder, or the rename's source
  std::string to;    // the rename's target
};

// A running change watch, as the record holds it. Destroying it stops the
// watch and joins its thread.
class RunningWatch {
 public:
  virtual ~RunningWatch() = default;
  // False once the watch thread has ended on its own.
  [[nodiscard]] virtual bool running() const = 0;
};

struct VolumeSync {
  VolumeSync(std::string mount, SyncSettings settings, uint64_t max_pending_events);
  VolumeSync(const VolumeSync&) = delete;
  VolumeSync& operator=(const VolumeSync&) = delete;

  const std::string mount;  // the watched root as the volume table writes it
  const SyncSettings settings;

  // Cancel flag of every collection and apply of this volume: set when the
  // volume is being removed or its tracking stops, cleared on return.
  const std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // Raised while the queue holds a full re-collection (asked for, or the
  // queue's bound was passed), lowered when it is drained: an apply still
  // running then works for nothing and stops (its job's `superseded`).
  const std::shared_ptr<std::atomic<bool>> rescan_queued = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> stop{false};     // the sync loop must end; never cleared
  std::atomic<bool> offline{false};  // the volume is being or has been removed
  // Collections and applies of this volume in progress; the removal waits
  // for 0.
  std::atomic<uint32_t> registrations{0};
  // The engine's id of the volume last collected here (0: none yet). With
  // the mount it picks the volume's published view, so that another medium
  // mounted at the same root is never taken for this one.
  std::atomic<uint32_t> volume_id{0};
  // The kernel's watch limit ended the watch: the volume stays unwatched
  // (indexed as it is), never restarted and never collected again for it.
  std::atomic<bool> watch_limit_hit{false};
  // More queued paths and renames than this turn into a re-collection.
  std::atomic<uint64_t> max_pending_events;
  // The watched root's removal notification (0: none) and the watched
  // folder's identity, written by exchange when a watch starts.
  std::atomic<uint64_t> notify_handle{0};
  std::atomic<uint64_t> watched_handle{0};

  std::mutex watcher_mu;
  std::unique_ptr<RunningWatch> watcher;  // guarded by watcher_mu; empty: not watched

  std::mutex sync_thread_mu;
  std::optional<std::thread> sync_thread;  // guarded by sync_thread_mu; the "vorna-sync" thread

  // The innermost lock: nothing else is locked while it is held.
  std::mutex queue_mu;
  ChangeBatch pending;  // guarded by queue_mu
  std::optional<std::chrono::steady_clock::time_point> first_event_at;  // guarded by queue_mu
  std::optional<std::chrono::steady_clock::time_point> last_event_at;   // guarded by queue_mu
  // Raised (and `wake` notified) on every change of `pending` and every
  // stop request, so a waiter that read it under queue_mu misses nothing.
  uint32_t wake_seq = 0;  // guarded by queue_mu
  std::condition_variable wake;
};

// Folds `changes` (one watch batch, one change per watch event) into the
// queue and wakes the sync thread. Every change counts as an event; once a
// re-collection is pending, further changes only count. More than
// max_pending_events queued paths, renames, folders and trees (checked per change)
// are dropped for a re-collection, so a flood of changes cannot grow the
// queue without bound. `now` and `unix_ms` stamp the batch
// (monotonic and wall clock).
void enqueue_changes(VolumeSync& sync, std::vector<QueuedChange> changes,
                     std::chrono::steady_clock::time_point now, double unix_ms);

// The same stamped with the clocks read now.
void enqueue_changes(VolumeSync& sync, std::vector<QueuedChange> changes);

// Takes the whole queue as one batch stamped with the drain time and
// leaves it empty.
[[nodiscard]] ChangeBatch drain_pending(VolumeSync& sync);

// The watch events waiting in the queue, dropped ones included.
[[nodiscard]] uint64_t pending_event_count(VolumeSync& sync);

}  // namespace vorna::service
