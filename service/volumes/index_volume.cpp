#include "service/volumes/index_volume.h"

#include <optional>
#include <utility>

#include "platform/clock.h"
#include "service/worker/query_views.h"
#include "service/sync/sync_loop.h"
#include "service/sync/volume_root.h"
#include "service/worker/volume_status.h"
#include "service/sync/watch_start.h"

namespace vorna::service {

namespace {

// Files `sync` under its mount. A record found there is taken out and its
// threads stopped first, so that two watches and two sync threads never
// follow one mount. False once change tracking has stopped for good.
bool file_record(WorkerState& state, const std::shared_ptr<VolumeSync>& sync) {
  for (;;) {
    const auto filed = state.file_sync_record(sync);
    if (filed) return true;
    if (filed.error() == SyncRecordRefusal::stopping) return false;
    if (const auto old = state.find_sync_record(sync->mount)) {
      if (state.remove_sync_record(*old)) stop_sync_thread(*old);
    }
  }
}

void set_watch_error(WorkerState& state, size_t index, std::string text) {
  state.with_volume_table([&](std::vector<VolumeStatus>& table) { table.at(index).watch_error = std::move(text); });
}

}  // namespace

void index_and_watch_volume(const std::shared_ptr<WorkerState>& state, size_t index) {
  index_and_watch_volume(state, index, start_sync_thread);
}

void index_and_watch_volume(const std::shared_ptr<WorkerState>& state, size_t index,
                            const SyncThreadStarter& start_thread) {
  std::string mount;
  std::shared_ptr<engine::CollectProgress> progress;
  bool optical = false;
  state->with_volume_table([&](std::vector<VolumeStatus>& table) {
    VolumeStatus& s = table.at(index);
    s.state = VolumeState::indexing;
    s.sync = SyncState::indexing;
    mount = s.mount;
    progress = s.progress;
    optical = s.optical;
  });

  std::shared_ptr<VolumeSync> sync;
  if (optical) {
    set_watch_error(*state, index, std::string(optical_unwatched_text));
  } else {
    sync = std::make_shared<VolumeSync>(mount, SyncSettings::from_environment(),
                                        WorkerState::max_pending_events);
    if (auto watching = start_watch(sync); !watching) {
      set_watch_error(*state, index, std::move(watching.error()));
      sync.reset();
    } else if (!file_record(*state, sync)) {
      stop_sync_thread(*sync);
      set_watch_error(*state, index, std::string(watch_stopped_text));
      sync.reset();
    }
  }

  engine::RegisterOptions options;
  options.progress = progress;
  std::optional<WatchFolderHook> hook;
  std::optional<RootMountHook> root_hook;
  if (sync) {
    hook.emplace(*sync);
    root_hook.emplace(&*hook, false, nullptr);
    options.folder_hook = &*root_hook;
    options.cancel = sync->cancel;
    sync->registrations.fetch_add(1);
  }
  auto registered = state->engine().register_volume(mount, options);
  bool offline = false;
  if (sync) {
    sync->registrations.fetch_sub(1);
    offline = sync->offline.load();
    if (registered) sync->volume_id.store(registered->volume.volume_id);
    if (registered && sync->watch_limit_hit.load()) {
      // Out of watches while the collection added them: indexed once, as a
      // volume whose watch could not start.
      stop_sync_thread(*sync);
      state->remove_sync_record(*sync);
      sync.reset();
      set_watch_error(*state, index, engine::watch_limit_text());
    }
  }

  state->with_volume_table([&](std::vector<VolumeStatus>& table) {
    VolumeStatus& s = table.at(index);
    if (registered) {
      const engine::Snapshot& snap = *registered->snapshot;
      s.state = VolumeState::ready;
      s.index_ms = registered->elapsed_ms;
      const auto t = static_cast<int64_t>(platform::unix_now_ms());
      s.last_indexed_ms = t;
      s.last_checked_ms = t;
      s.entries = snap.files + snap.dirs;
      s.denied_dirs = snap.denied_dirs;
      s.error_dirs = snap.error_dirs;
      s.skipped = snap.skipped;
      s.root_is_mount = root_hook && root_hook->root_is_mount();
      // A watched volume shows "watching" once its sync thread runs.
      s.sync = sync ? SyncState::indexing : SyncState::unwatched;
    } else if (sync && offline) {
      s.state = VolumeState::queued;
      if (!s.offline_since_ms) s.offline_since_ms = static_cast<int64_t>(platform::unix_now_ms());
      s.sync = SyncState::offline;
    } else {
      s.state = VolumeState::error;
      s.sync = SyncState::error;
      s.error = registered.error();
    }
  });

  if (registered) publish_view(*state);
  if (!sync) return;
  if (!registered && !offline) {
    stop_sync_thread(*sync);
    state->remove_sync_record(*sync);
    return;
  }
  if (auto started = start_thread(state, index, sync); !started) {
    // Nothing would apply the volume's changes: it must not look watched.
    stop_sync_thread(*sync);
    state->remove_sync_record(*sync);
    state->with_volume_table([&](std::vector<VolumeStatus>& table) {
      VolumeStatus& s = table.at(index);
      s.sync = SyncState::error;
      s.watch_error = std::move(started.error());
    });
    return;
  }
  if (registered) {
    state->with_volume_table([&](std::vector<VolumeStatus>& table) {
      VolumeStatus& s = table.at(index);
      if (s.sync == SyncState::indexing) s.sync = SyncState::watching;
    });
  }
}

void stop_all_sync(WorkerState& state) {
  for (const std::shared_ptr<VolumeSync>& sync : state.take_sync_records()) stop_sync_thread(*sync);
}

}  // namespace vorna::service
