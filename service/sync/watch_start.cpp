#include "service/sync/watch_start.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.h"

namespace vorna::service {

namespace {

// The record's slot holds this: the watcher itself, stopped and joined
// when the slot lets it go.
class VolumeWatch final : public RunningWatch {
 public:
  explicit VolumeWatch(engine::ChangeWatcher watcher) : watcher_(std::move(watcher)) {}
  [[nodiscard]] bool running() const override { return !watcher_.ended(); }
  int32_t folder_opened(int dir_fd, std::string_view path, int32_t parent_wd) override {
    return watcher_.folder_opened(dir_fd, path, parent_wd);
  }
  [[nodiscard]] uint64_t held_events() const override { return watcher_.held_events(); }
  void take_up(std::string_view rel) override { watcher_.take_up(rel); }

 private:
  engine::ChangeWatcher watcher_;
};

QueuedChange to_change(engine::WatchEvent&& event) {
  return std::visit(
      [](auto&& e) -> QueuedChange {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, engine::watch_event::Renamed>) {
          return {QueuedChange::Kind::rename, std::move(e.from), std::move(e.to)};
        } else if constexpr (std::is_same_v<E, engine::watch_event::Relist>) {
          return {QueuedChange::Kind::folder, std::move(e.path), {}};
        } else if constexpr (std::is_same_v<E, engine::watch_event::NewTree>) {
          return {QueuedChange::Kind::tree, std::move(e.path), {}};
        } else if constexpr (std::is_same_v<E, engine::watch_event::Rescan> ||
                             std::is_same_v<E, engine::watch_event::Error>) {
          // (An error is handled before it gets here.)
          return {QueuedChange::Kind::rescan, {}, {}};
        } else {
          return {QueuedChange::Kind::path, std::move(e.path), {}};
        }
      },
      std::move(event));
}

}  // namespace

std::expected<void, std::string> start_watch(const std::shared_ptr<VolumeSync>& sync) {
  std::weak_ptr<VolumeSync> weak = sync;
  engine::WatchSink sink = [weak = std::move(weak)](engine::WatchBatch batch) {
    const std::shared_ptr<VolumeSync> record = weak.lock();
    return record && enqueue_watch_events(*record, std::move(batch));
  };
  if (sync->stop_requested()) return std::unexpected(std::string(watch_stopped_text));
  // (A setting beyond the microseconds' range saturates there.)
  const auto join = std::min<SyncSettings::Duration>(sync->settings.move_join, std::chrono::hours(1));
  auto started = engine::ChangeWatcher::start(
      sync->mount, std::move(sink), std::chrono::duration_cast<std::chrono::microseconds>(join));
  if (!started) return std::unexpected(std::move(started.error()));
  if (!sync->file_watch(std::make_unique<VolumeWatch>(std::move(*started)))) {
    return std::unexpected(std::string(watch_stopped_text));
  }
  return {};
}

bool enqueue_watch_events(VolumeSync& sync, engine::WatchBatch batch) {
  return enqueue_watch_events(sync, std::move(batch), std::chrono::steady_clock::now(),
                              platform::unix_now_ms_fraction());
}

bool enqueue_watch_events(VolumeSync& sync, engine::WatchBatch batch, std::chrono::steady_clock::time_point now,
                          double unix_ms) {
  std::vector<QueuedChange> changes;
  changes.reserve(batch.size());
  uint64_t limit_events = 0;
  uint64_t ending_events = 0;
  bool unmounted = false;
  for (engine::WatchEvent& e : batch) {
    const auto* error = std::get_if<engine::watch_event::Error>(&e);
    if (error && error->code == ENOSPC) {
      // Out of watches: collecting again would only run out again, so the
      // volume stays as indexed, with what the watch reported up to here.
      ++limit_events;
      continue;
    }
    if (error && error->code == ENODEV) {
      // The root was unmounted: the volume is being removed. Collecting
      // again would read the empty folder beneath the mount point, so
      // nothing is queued; the device handling marks the entry offline and
      // re-attaches the volume when it is mounted again.
      unmounted = true;
      continue;
    }
    if (error) {
      // The watch has ended. The sync thread starts it again and then asks
      // for the one re-collection that covers what was missed meanwhile: a
      // re-collection queued here would run with no watch at all and need
      // a second one after the restart.
      ++ending_events;
      continue;
    }
    if (const auto* renamed = std::get_if<engine::watch_event::Renamed>(&e)) sync.folder_renamed(renamed->from);
    changes.push_back(to_change(std::move(e)));
  }
  // The changes go in before the flags that end the watch for good: the
  // sync thread applies what is queued before it gives the volume up.
  if (!changes.empty()) enqueue_changes(sync, std::move(changes), now, unix_ms);
  if (unmounted) sync.taken_offline();
  if (limit_events > 0) sync.watch_limit_reached();
  const uint64_t unqueued = limit_events + ending_events + (unmounted ? 1 : 0);
  if (unqueued > 0) sync.count_unqueued_events(unqueued);
  const VolumeSync::QueueLock queue(sync);
  return !queue.pending().rescan && unqueued == 0;
}

void enqueue_rescan(VolumeSync& sync) {
  std::vector<QueuedChange> changes(1);
  changes[0].kind = QueuedChange::Kind::rescan;
  enqueue_changes(sync, std::move(changes));
}

int32_t WatchFolderHook::folder_opened(uint32_t, int32_t parent_tag, int dir_fd, std::string_view path) {
  // The tag of a folder is its watch descriptor.
  return sync_.watch_folder_opened(dir_fd, path, parent_tag);
}

}  // namespace vorna::service
