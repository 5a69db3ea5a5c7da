/*
 * Implements one volume's sync record: debounce settings parsed from the environment, the slots
 * that hold its change watch and sync thread, and the queue of changes between them. A watch batch
 * goes in through enqueue_changes, which folds queued paths into their folders once the byte or
 * count threshold is passed, and wakes the sync thread. That thread waits through QueueLock and
 * takes everything at once with drain_pending, which also resets both thresholds. Each kind of
 * state has its own mutex, and stop_watch and join_sync_thread take their object out under the
 * lock and stop or join it only after releasing it.
 */
#include "service/worker/sync_record.h"

#include <algorithm>
#include <cstdlib>

#include "platform/clock.h"

namespace vorna::service {

SyncSettings::Duration parse_millis(std::optional<std::string_view> text,
                                    SyncSettings::Duration fallback) noexcept {
  // An unset variable arrives here as no text; a set but empty one fails the empty check below,
  // and both give the fallback.
  if (!text) return fallback;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return fallback;
  uint64_t ms = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return fallback;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // This is checked before multiplying: ms*10+digit fits in a u64 exactly when ms <=
    // (UINT64_MAX-digit)/10, so a 20-digit value past the largest u64 gives the fallback instead
    // of wrapping.
    if (ms > (UINT64_MAX - digit) / 10) return fallback;  // beyond the largest u64
    ms = ms * 10 + digit;
  }
  using Duration = SyncSettings::Duration;
  // This is the largest whole-millisecond count Duration can hold. Anything above it saturates,
  // and anything at or below it also fits the int64 used in the conversion below.
  constexpr auto max_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count());
  if (ms > max_ms) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

SyncSettings::Duration env_millis(const char* name, SyncSettings::Duration fallback) noexcept {
  const char* value = std::getenv(name);
  return parse_millis(value ? std::optional<std::string_view>(value) : std::nullopt, fallback);
}

SyncSettings SyncSettings::from_environment() {
  // Each variable falls back on its own, so VORNA_SYNC_QUIET_MS="5ms" keeps the default quiet time
  // while the other three may still be set.
  const SyncSettings defaults;
  SyncSettings s;
  s.quiet = env_millis("VORNA_SYNC_QUIET_MS", defaults.quiet);
  s.max_wait = env_millis("VORNA_SYNC_MAX_WAIT_MS", defaults.max_wait);
  s.min_interval = env_millis("VORNA_SYNC_MIN_INTERVAL_MS", defaults.min_interval);
  s.move_join = env_millis("VORNA_SYNC_MOVE_JOIN_MS", defaults.move_join);
  return s;
}

uint64_t whole_ms(SyncSettings::Duration d) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // duration_cast truncates toward zero, so 1999.9 ms shows as 1999. A negative duration shows as
  // 0 instead of wrapping to a huge u64.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

ChangeBatch ChangeBatch::empty() {
  ChangeBatch b;
  b.drained_ms = platform::unix_now_ms();
  b.drained = platform::unix_now_ms_fraction();
  return b;
}

VolumeSync::VolumeSync(std::string mount_, SyncSettings settings_, uint64_t max_pending)
    : mount(std::move(mount_)), settings(settings_), max_pending_events(max_pending) {}

VolumeSync::Registration::Registration(VolumeSync& sync) noexcept : sync_(sync) {
  sync_.registrations_.fetch_add(1);
}

void VolumeSync::Registration::release() noexcept {
  // held_ keeps release and the destructor from lowering the count twice for one registration.
  if (held_) sync_.registrations_.fetch_sub(1);
  held_ = false;
}

void VolumeSync::taken_offline() noexcept {
  offline_.store(true);
  cancel_->store(true);
}

void VolumeSync::note_inner_mounts(std::vector<std::string> points, std::function<void()> read_again) {
  std::lock_guard lock(inner_mounts_mu_);
  inner_mounts_ = std::move(points);
  read_mounts_again_ = std::move(read_again);
}

void VolumeSync::folder_renamed(std::string_view from) {
  std::function<void()> read_again;
  {
    std::lock_guard lock(inner_mounts_mu_);
    if (!read_mounts_again_ || from.empty()) return;
    const bool holds = std::any_of(inner_mounts_.begin(), inner_mounts_.end(), [&](const std::string& point) {
      // Only points strictly below from count, matched on a whole path component. With from "a/b",
      // the point "a/b/c" matches because point[3] is '/', but "a/bc" and "a/b" itself do not.
      return point.size() > from.size() && point.starts_with(from) && point[from.size()] == '/';
    });
    if (!holds) return;
    // The callback is copied so it runs after inner_mounts_mu_ is released. A callback that went
    // through note_inner_mounts would otherwise block on that lock.
    read_again = read_mounts_again_;
  }
  read_again();
}

void VolumeSync::request_stop() {
  // stop_ is stored before queue_mu_ is taken, so a waiter that takes the lock afterwards sees it.
  // A waiter already holding the lock is woken by the sequence bump.
  stop_.store(true);
  cancel_->store(true);
  std::lock_guard lock(queue_mu_);
  wake_locked();
}

bool VolumeSync::file_watch(std::unique_ptr<RunningWatch> watch) {
  std::unique_ptr<RunningWatch> refused;
  {
    std::lock_guard lock(watcher_mu_);
    if (stop_.load()) {
      refused = std::move(watch);
    } else {
      // Joined under the slot lock, so that two starts never leave two
      // watches running.
      std::exchange(watcher_, std::move(watch)).reset();
    }
  }
  // This is read before the reset below: reset empties refused, so checking afterwards would
  // always give true.
  const bool filed = refused == nullptr;
  refused.reset();  // stops and joins the refused watch's thread
  return filed;
}

void VolumeSync::stop_watch() {
  std::unique_ptr<RunningWatch> running;
  {
    std::lock_guard lock(watcher_mu_);
    running = std::move(watcher_);
  }
  // The watch is destroyed after watcher_mu_ is released, so threads calling watch_folder_opened
  // are not held up while the watch thread is joined.
  running.reset();  // stops and joins the watch thread
}

bool VolumeSync::watch_running() {
  std::lock_guard lock(watcher_mu_);
  return watcher_ && watcher_->running();
}

int32_t VolumeSync::watch_folder_opened(int dir_fd, std::string_view path, int32_t parent_wd) {
  std::lock_guard lock(watcher_mu_);
  return watcher_ ? watcher_->folder_opened(dir_fd, path, parent_wd) : -1;
}

uint64_t VolumeSync::watch_held_events() {
  std::lock_guard lock(watcher_mu_);
  return watcher_ ? watcher_->held_events() : 0;
}

void VolumeSync::watch_take_up(std::string_view rel) {
  std::lock_guard lock(watcher_mu_);
  if (watcher_) watcher_->take_up(rel);
}

void VolumeSync::join_sync_thread() {
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(sync_thread_mu_);
    thread = std::exchange(sync_thread_, std::nullopt);
  }
  if (thread && thread->joinable()) thread->join();
}

bool VolumeSync::has_sync_thread() {
  std::lock_guard lock(sync_thread_mu_);
  return sync_thread_.has_value();
}

void VolumeSync::wake_locked() {
  ++wake_seq_;
  wake_.notify_all();
}

void VolumeSync::count_unqueued_events(uint64_t events) {
  std::lock_guard lock(queue_mu_);
  pending_.events += events;
  wake_locked();
}

void VolumeSync::QueueLock::wait_for(std::chrono::steady_clock::duration timeout) {
  // The caller holds queue_mu_ through lock_, and seen is read under it. Any later bump, including
  // one made while the wait has released the lock, therefore ends the wait; spurious wakeups just
  // check the predicate again.
  const uint32_t seen = sync_.wake_seq_;
  sync_.wake_.wait_for(lock_, timeout, [&] { return sync_.wake_seq_ != seen; });
}

void enqueue_changes(VolumeSync& sync, std::vector<QueuedChange> changes,
                     std::chrono::steady_clock::time_point now, double unix_ms) {
  const uint64_t limit = sync.max_pending_events;
  std::lock_guard lock(sync.queue_mu_);
  ChangeBatch& q = sync.pending_;
  for (const QueuedChange& c : changes) {
    ++q.events;
    if (q.rescan) continue;
    switch (c.kind) {
      case QueuedChange::Kind::path: q.add_path(c.path); break;
      case QueuedChange::Kind::rename: q.add_rename(c.path, c.to); break;
      case QueuedChange::Kind::folder: q.add_folder(c.path); break;
      case QueuedChange::Kind::tree: q.add_tree(c.path); break;
      case QueuedChange::Kind::rescan: q.rescan = true; break;
    }
    q.bytes = q.memory();
    // Checked per change, so that one huge batch never sits in the queue
    // whole.
    const bool too_big = q.bytes > sync.fold_at_, too_many = q.count() > sync.fold_count_at_;
    if (!q.rescan && (too_big || too_many)) {
      q.fold_paths();
      // The size is measured again after the fold, so the new threshold is set from what the fold
      // left. For example, a fold at 5 MiB that leaves 3 MiB moves the next fold to 6 MiB, while
      // one that leaves 1 MiB keeps it at 4 MiB.
      q.bytes = q.memory();
      // The next fold once the queue has doubled in what set this one off:
      // folding then costs no more per change than taking its path in did.
      if (too_big) sync.fold_at_ = std::max(VolumeSync::max_pending_bytes, 2 * q.bytes);
      // With a limit of 1000, a fold that leaves 600 changes sets the next count fold at 1200. The
      // queue may then hold up to 1200 changes, and only a fold that still leaves more than 1000
      // turns into a re-collection.
      if (too_many) sync.fold_count_at_ = std::max(limit, 2 * q.count());
      if (q.count() > limit) {
        // Free the memory too: the whole volume is read again anyway.
        static_cast<engine::ChangeSet&>(q) = engine::ChangeSet{};
        q.bytes = 0;
        q.rescan = true;
      }
    }
  }
  // The flag is raised once after the loop, with release order. Only drain_pending ever lowers it.
  if (q.rescan) sync.rescan_queued_->store(true, std::memory_order_release);
  // The first stamps are set only on the first call since the drain. An empty changes vector still
  // stamps the queue and wakes the thread.
  if (!sync.first_event_at_) sync.first_event_at_ = now;
  sync.last_event_at_ = now;
  if (!q.first) q.first = unix_ms;
  q.last = unix_ms;
  sync.wake_locked();
}

void enqueue_changes(VolumeSync& sync, std::vector<QueuedChange> changes) {
  enqueue_changes(sync, std::move(changes), std::chrono::steady_clock::now(),
                  platform::unix_now_ms_fraction());
}

ChangeBatch drain_pending(VolumeSync& sync) {
  ChangeBatch batch;
  {
    std::lock_guard lock(sync.queue_mu_);
    // The whole reset happens in one hold of queue_mu_, so each enqueue lands entirely in this
    // batch or entirely in the next.
    sync.first_event_at_.reset();
    sync.last_event_at_.reset();
    batch = std::exchange(sync.pending_, ChangeBatch{});
    // The thresholds go back to their starting values, so a fresh queue is not held to limits that
    // an earlier flood raised.
    sync.fold_at_ = VolumeSync::max_pending_bytes;
    sync.fold_count_at_ = sync.max_pending_events;
    sync.rescan_queued_->store(false, std::memory_order_release);
  }
  batch.drained_ms = platform::unix_now_ms();
  batch.drained = platform::unix_now_ms_fraction();
  return batch;
}

uint64_t pending_event_count(VolumeSync& sync) {
  std::lock_guard lock(sync.queue_mu_);
  return sync.pending_.events;
}

}  // namespace vorna::service
