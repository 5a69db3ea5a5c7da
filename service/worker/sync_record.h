// service/worker/sync_record.h: what links a watched volume's change watch, its
// sync thread, the device handling, the status reply and the worker's
// shutdown: the volume's debounce settings, its flags, its thread slots and
// the queue of changes waiting to be applied.
//
// One VolumeSync per watched volume, shared (std::shared_ptr) by all of
// them and filed in the worker state's sync-record map under its mount. Its
// methods are the only writers of what it holds. It decides nothing about
// threads: whoever starts the watch or the sync thread files it through the
// record, and whoever stops them has the record empty (and join) the slot.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/batch_paths.h"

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
  // How long the change watch waits for the rest of a rename whose records
  // a read cut apart (ChangeWatcher::default_move_join).
  Duration move_join = std::chrono::milliseconds(20);      // VORNA_SYNC_MOVE_JOIN_MS

  // The variables, each falling back to its default above.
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
// commit: the changes as ids into the tree of their paths, in arrival order,
// repeats kept, and the queue's stamps.
struct ChangeBatch : engine::ChangeSet {
  uint64_t events = 0;    // every watch event since the last drain, dropped ones included
  uint64_t bytes = 0;     // what the changes hold in memory (ChangeSet::memory)
  bool rescan = false;    // collect the volume again in full instead
  std::optional<double> first;  // Unix ms with fraction: first queued since the last drain
  std::optional<double> last;   // Unix ms with fraction: last queued
  uint64_t drained_ms = 0;      // Unix ms when taken from the queue
  double drained = 0;           // the same with fraction

  [[nodiscard]] bool has_work() const noexcept { return count() > 0 || rescan; }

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
  // A collection opened the folder (see VolumeSync::watch_folder_opened).
  virtual int32_t folder_opened(int dir_fd, std::string_view path, int32_t parent_wd) = 0;
  // Change records the watch thread has read, and folders it has queued
  // for listing, that it has not handed over yet: more than 0 while it is
  // behind.
  [[nodiscard]] virtual uint64_t held_events() const { return 0; }
  // A folder appeared without an event (see VolumeSync::watch_take_up).
  virtual void take_up(std::string_view rel) = 0;
};

// The record's methods are the only writers of its state; each names one
// step of the volume's life. Memory orders are the atomics' defaults, but
// for the re-collection flag, which the queue raises and lowers with
// release order.
class VolumeSync {
 public:
  VolumeSync(std::string mount, SyncSettings settings, uint64_t max_pending_events);
  VolumeSync(const VolumeSync&) = delete;
  VolumeSync& operator=(const VolumeSync&) = delete;

  const std::string mount;  // the watched root as the volume table writes it
  const SyncSettings settings;
  // More queued paths, renames, folders and trees than this turn into a
  // re-collection; new subtrees bigger than this are collected with the
  // whole volume.
  const uint64_t max_pending_events;
  // The queue holds each folder of a queued path once, its name and
  // BatchPaths::node_bytes, a leaf name and an id per queued change, and a
  // copy of the path taken in last: at most the watched tree's own names
  // plus a leaf per change, never changes times depth, whoever chooses how
  // deep the paths go. Past this many bytes
  // the queued paths give way to the folders that hold them, each folder
  // once, to be listed again whole, and the names no change needs any more
  // are let go; the next fold waits until the queue has grown to twice what
  // the last one left (at least this), so that folding costs no more per
  // change than taking its path in did. However deep and however spread,
  // changes are applied folder by folder, never by collecting the volume
  // again: only the watch's overflow and max_pending_events do that.
  static constexpr uint64_t max_pending_bytes = uint64_t{4} << 20;

  // ---- Collections ----

  // Held by a collection or apply of the volume while it runs: the
  // removal waits for none to be held.
  class Registration {
   public:
    explicit Registration(VolumeSync& sync) noexcept;
    ~Registration() { release(); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    // Lets go early; the destructor then does nothing.
    void release() noexcept;

   private:
    VolumeSync& sync_;
    bool held_ = true;
  };
  // Collections and applies of this volume in progress.
  [[nodiscard]] uint32_t registrations() const noexcept { return registrations_.load(); }

  // A collection of the volume was published under `volume_id`. With the
  // mount the id picks the volume's published view, so that another medium
  // mounted at the same root is never taken for this one.
  void collected_as(uint32_t volume_id) noexcept { volume_id_.store(volume_id); }
  // The id last collected here (0: none yet).
  [[nodiscard]] uint32_t volume_id() const noexcept { return volume_id_.load(); }

  // The cancel flag every collection and apply of the volume is given. The
  // engine only reads it; it is set and cleared by the steps below.
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& cancel_flag() const noexcept { return cancel_; }
  [[nodiscard]] bool cancelled() const noexcept { return cancel_->load(); }
  // Raised while the queue holds a full re-collection (asked for, or the
  // queue's bound was passed), lowered when it is drained: an apply still
  // running then works for nothing and stops (its job's `superseded`).
  [[nodiscard]] std::shared_ptr<const std::atomic<bool>> rescan_queued_flag() const noexcept {
    return rescan_queued_;
  }
  [[nodiscard]] bool rescan_queued() const noexcept { return rescan_queued_->load(); }

  // ---- Presence ----

  // The volume is being removed (its device went away, or its root was
  // unmounted under the watch): flagged offline, and every collection and
  // apply in progress stops at its next folder.
  void taken_offline() noexcept;
  // A collection found the root, which must be a mount's root, detached:
  // every collection and apply in progress stops at its next folder.
  void root_found_detached() noexcept { cancel_->store(true); }
  // The sync thread found the root detached: the volume is flagged
  // offline. True when nothing had flagged it before.
  [[nodiscard]] bool found_away() noexcept { return !offline_.exchange(true); }
  // The same medium came back: collections may run again. The first step
  // of its return, before its watch starts again.
  void returning() noexcept { cancel_->store(false); }
  // The last step of its return, once it is watched again: the sync
  // thread, waiting while the volume is away, then finds it watched and
  // does not start a second watch of its own.
  void back_online() noexcept { offline_.store(false); }
  // The volume is being or has been removed.
  [[nodiscard]] bool offline() const noexcept { return offline_.load(); }

  // The kernel's watch limit ended the watch: the volume stays unwatched
  // (indexed as it is), never restarted and never collected again for it.
  void watch_limit_reached() noexcept { watch_limit_hit_.store(true); }
  [[nodiscard]] bool watch_limit_hit() const noexcept { return watch_limit_hit_.load(); }

  // ---- Mounts inside the volume ----

  // The device thread keeps here the mount points inside the volume (paths
  // relative to its root) as of its last reading of the mount table, and
  // how to have it read the table again.
  void note_inner_mounts(std::vector<std::string> points, std::function<void()> read_again);
  // A folder of the volume at `from` (relative) was renamed. When one of
  // the noted mount points lies below it, that mount is elsewhere now and
  // the table kept on the device thread names a place that no longer
  // holds it: the device thread is asked to read the table again.
  void folder_renamed(std::string_view from);

  // ---- Stop ----

  // The volume's change tracking ends for good: the sync loop must end and
  // every collection and apply stops; the sync thread is woken. Never
  // undone.
  void request_stop();
  [[nodiscard]] bool stop_requested() const noexcept { return stop_.load(); }
  // The flag request_stop sets, for a compaction to read.
  [[nodiscard]] const std::atomic<bool>* stop_flag() const noexcept { return &stop_; }

  // ---- The watch slot ----

  // Files a started watch, stopping (and joining) the one it replaces under
  // the slot's lock, so that two starts never leave two watches running;
  // the watch thread never takes this lock. Refused once stop is requested
  // (a watch filed after the stop empties the slot would never be stopped):
  // the watch is stopped, outside the lock, and the answer is false.
  [[nodiscard]] bool file_watch(std::unique_ptr<RunningWatch> watch);
  // Takes the running watch out of its slot and stops it; an empty slot is
  // left alone, so the call may be repeated.
  void stop_watch();
  // True while the slot holds a watch whose thread has not ended.
  [[nodiscard]] bool watch_running();
  // Tells the running watch, if any, of a folder a collection opened, so
  // that the folder is watched before its entries are read. Safe from
  // every walking thread at once. `parent_wd` is what this returned for the
  // folder's parent in the same walk (-1: unknown); returns the folder's
  // watch descriptor, -1 when it has none.
  int32_t watch_folder_opened(int dir_fd, std::string_view path, int32_t parent_wd = -1);
  // What the running watch holds and has not queued yet (0 without one).
  [[nodiscard]] uint64_t watch_held_events();
  // Has the running watch, if any, take up the folder at `rel` (relative
  // to the root), which appeared without an event of its own (a mount on
  // it went away): it is watched with every folder below it and handed
  // over to be read whole, as a folder made in the volume is.
  void watch_take_up(std::string_view rel);

  // ---- The sync thread's slot ----

  // Starts the thread with `start()` under the slot's lock and files it;
  // refused (false, nothing started) once stop is requested, so that no
  // thread is filed after join_sync_thread emptied the slot. Throws what
  // `start` throws, leaving the slot as it was.
  template <class Start>
  [[nodiscard]] bool file_sync_thread(Start&& start) {
    std::lock_guard lock(sync_thread_mu_);
    if (stop_.load()) return false;
    std::thread thread = std::forward<Start>(start)();
    if (sync_thread_ && sync_thread_->joinable()) sync_thread_->detach();
    sync_thread_ = std::move(thread);
    return true;
  }
  // Takes the thread out of its slot and joins it. Never on that thread.
  void join_sync_thread();
  // Whether the slot holds a thread.
  [[nodiscard]] bool has_sync_thread();

  // ---- The queue ----

  // Counts `events` watch events that queue nothing (an unmounted root,
  // the watch limit) and wakes the sync thread.
  void count_unqueued_events(uint64_t events);

  // The queue under its lock, the innermost one: nothing else is locked
  // while it is held. The sync thread checks the queue and waits for its
  // wake under it.
  class QueueLock {
   public:
    explicit QueueLock(VolumeSync& sync) : sync_(sync), lock_(sync.queue_mu_) {}
    [[nodiscard]] VolumeSync& record() const noexcept { return sync_; }
    [[nodiscard]] const ChangeBatch& pending() const noexcept { return sync_.pending_; }
    // Monotonic times of the first and the last change since the last drain.
    [[nodiscard]] const std::optional<std::chrono::steady_clock::time_point>& first_event_at() const noexcept {
      return sync_.first_event_at_;
    }
    [[nodiscard]] const std::optional<std::chrono::steady_clock::time_point>& last_event_at() const noexcept {
      return sync_.last_event_at_;
    }
    // Raised on every change of the queue and every stop request.
    [[nodiscard]] uint32_t wake_seq() const noexcept { return sync_.wake_seq_; }
    // Waits (the lock released meanwhile) until the wake sequence moves or
    // `timeout` has passed.
    void wait_for(std::chrono::steady_clock::duration timeout);
    void unlock() { lock_.unlock(); }
    void lock() { lock_.lock(); }

   private:
    VolumeSync& sync_;
    std::unique_lock<std::mutex> lock_;
  };

  friend void enqueue_changes(VolumeSync& sync, std::vector<QueuedChange> changes,
                              std::chrono::steady_clock::time_point now, double unix_ms);
  friend ChangeBatch drain_pending(VolumeSync& sync);
  friend uint64_t pending_event_count(VolumeSync& sync);

 private:
  // Raises wake_seq_ and wakes every waiter; queue_mu_ held.
  void wake_locked();

  // Cancel flag of every collection and apply of this volume: set when the
  // volume is being removed, its root is found detached or its tracking
  // stops; cleared on return.
  const std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<std::atomic<bool>> rescan_queued_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> stop_{false};     // never cleared
  std::atomic<bool> offline_{false};
  std::atomic<uint32_t> registrations_{0};
  std::atomic<uint32_t> volume_id_{0};
  std::atomic<bool> watch_limit_hit_{false};

  std::mutex inner_mounts_mu_;
  std::vector<std::string> inner_mounts_;   // guarded by inner_mounts_mu_
  std::function<void()> read_mounts_again_;  // guarded by inner_mounts_mu_

  std::mutex watcher_mu_;
  std::unique_ptr<RunningWatch> watcher_;  // guarded by watcher_mu_; empty: not watched

  std::mutex sync_thread_mu_;
  std::optional<std::thread> sync_thread_;  // guarded by sync_thread_mu_; the "vorna-sync" thread

  std::mutex queue_mu_;
  ChangeBatch pending_;  // guarded by queue_mu_
  std::optional<std::chrono::steady_clock::time_point> first_event_at_;  // guarded by queue_mu_
  std::optional<std::chrono::steady_clock::time_point> last_event_at_;   // guarded by queue_mu_
  // Raised (and `wake_` notified) on every change of `pending_` and every
  // stop request, so a waiter that read it under queue_mu_ misses nothing.
  uint32_t wake_seq_ = 0;  // guarded by queue_mu_
  // Guarded by queue_mu_: the queued bytes past which the next fold comes
  // (see max_pending_bytes).
  uint64_t fold_at_ = max_pending_bytes;
  // Guarded by queue_mu_: the queued changes past which the next fold comes.
  uint64_t fold_count_at_ = max_pending_events;
  std::condition_variable wake_;
};

// Folds `changes` (one watch batch, one change per watch event) into the
// queue and wakes the sync thread. Every change counts as an event; once a
// re-collection is pending, further changes only count. Past
// max_pending_bytes, or past max_pending_events queued paths, renames,
// folders and trees, the queued paths give way to their folders
// (ChangeSet::fold_paths). Only when that still leaves more than
// max_pending_events changes is everything dropped for a re-collection, so
// that a flood of changes cannot grow the queue without bound. `now` and
// `unix_ms` stamp the batch (monotonic and wall clock).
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
