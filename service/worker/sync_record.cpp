#include "service/worker/sync_record.h"

#include <cstdlib>

#include "platform/clock.h"

namespace vorna::service {

SyncSettings::Duration parse_millis(std::optional<std::string_view> text,
                                    SyncSettings::Duration fallback) noexcept {
  if (!text) return fallback;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return fallback;
  uint64_t ms = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return fallback;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (ms > (UINT64_MAX - digit) / 10) return fallback;  // beyond the largest u64
    ms = ms * 10 + digit;
  }
  using Duration = SyncSettings::Duration;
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
  const SyncSettings defaults;
  SyncSettings s;
  s.quiet = env_millis("VORNA_SYNC_QUIET_MS", defaults.quiet);
  s.max_wait = env_millis("VORNA_SYNC_MAX_WAIT_MS", defaults.max_wait);
  s.min_interval = env_millis("VORNA_SYNC_MIN_INTERVAL_MS", defaults.min_interval);
  return s;
}

uint64_t whole_ms(SyncSettings::Duration d) noexcept {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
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

void enqueue_changes(VolumeSync& sync, std::vector<QueuedChange> changes,
                     std::chrono::steady_clock::time_point now, double unix_ms) {
  const uint64_t limit = sync.max_pending_events.load(std::memory_order_relaxed);
  std::lock_guard lock(sync.queue_mu);
  ChangeBatch& q = sync.pending;
  for (QueuedChange& c : changes) {
    ++q.events;
    if (q.rescan) continue;
    switch (c.kind) {
      case QueuedChange::Kind::path: q.paths.push_back(std::move(c.path)); break;
      case QueuedChange::Kind::rename: q.renames.emplace_back(std::move(c.path), std::move(c.to)); break;
      case QueuedChange::Kind::folder: q.folders.push_back(std::move(c.path)); break;
      case QueuedChange::Kind::tree: q.trees.push_back(std::move(c.path)); break;
      case QueuedChange::Kind::rescan: q.rescan = true; break;
    }
    // Checked per change, so that one huge batch never sits in the queue whole.
    if (!q.rescan && q.paths.size() + q.renames.size() + q.folders.size() + q.trees.size() > limit) {
      // Free the memory too: the whole volume is read again anyway.
      std::vector<std::string>().swap(q.paths);
      std::vector<std::pair<std::string, std::string>>().swap(q.renames);
      std::vector<std::string>().swap(q.folders);
      std::vector<std::string>().swap(q.trees);
      q.rescan = true;
    }
  }
  if (q.rescan) sync.rescan_queued->store(true, std::memory_order_release);
  if (!sync.first_event_at) sync.first_event_at = now;
  sync.last_event_at = now;
  if (!q.first) q.first = unix_ms;
  q.last = unix_ms;
  ++sync.wake_seq;
  sync.wake.notify_all();
}

void enqueue_changes(VolumeSync& sync, std::vector<QueuedChange> changes) {
  enqueue_changes(sync, std::move(changes), std::chrono::steady_clock::now(),
                  platform::unix_now_ms_fraction());
}

ChangeBatch drain_pending(VolumeSync& sync) {
  ChangeBatch batch;
  {
    std::lock_guard lock(sync.queue_mu);
    sync.first_event_at.reset();
    sync.last_event_at.reset();
    batch = std::exchange(sync.pending, ChangeBatch{});
    sync.rescan_queued->store(false, std::memory_order_release);
  }
  batch.drained_ms = platform::unix_now_ms();
  batch.drained = platform::unix_now_ms_fraction();
  return batch;
}

uint64_t pending_event_count(VolumeSync& sync) {
  std::lock_guard lock(sync.queue_mu);
  return sync.pending.events;
}

}  // namespace vorna::service
