#include "service/volumes/index_volume.h"

#include <optional>
#include <utility>

#include "platform/clock.h"
#include "platform/log.h"
#include "service/worker/query_views.h"
#include "service/sync/sync_loop.h"
#include "service/sync/volume_root.h"
#include "service/worker/volume_status.h"
#include "service/sync/watch_start.h"
#include "base/utf8.h"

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

}  // namespace

void index_and_watch_volume(const std::shared_ptr<WorkerState>& state, size_t index) {
  index_and_watch_volume(state, index, start_sync_thread);
}

void index_and_watch_volume(const std::shared_ptr<WorkerState>& state, size_t index,
                            const SyncThreadStarter& start_thread) {
  VolumeTable& volumes = state->volumes();
  const auto [mount, progress, optical] = volumes.begin_collection(index);

  std::shared_ptr<VolumeSync> sync;
  if (optical) {
    volumes.set_watch_error(index, std::string(optical_unwatched_text));
  } else {
    sync = std::make_shared<VolumeSync>(mount, SyncSettings::from_environment(),
                                        WorkerState::max_pending_events);
    if (auto watching = start_watch(sync); !watching) {
      volumes.set_watch_error(index, std::move(watching.error()));
      sync.reset();
    } else if (!file_record(*state, sync)) {
      stop_sync_thread(*sync);
      volumes.set_watch_error(index, std::string(watch_stopped_text));
      sync.reset();
    }
  }

  engine::RegisterOptions options;
  options.progress = progress;
  std::optional<WatchFolderHook> hook;
  std::optional<RootMountHook> root_hook;
  std::optional<VolumeSync::Registration> registration;
  if (sync) {
    hook.emplace(*sync);
    root_hook.emplace(&*hook, false, nullptr);
    options.folder_hook = &*root_hook;
    options.cancel = sync->cancel_flag();
    registration.emplace(*sync);
  }
  auto registered = state->engine().register_volume(mount, options);
  bool offline = false;
  if (sync) {
    registration.reset();
    offline = sync->offline();
    if (registered) {
      sync->collected_as(registered->volume.volume_id);
      // Folders the collection could not read for a passing reason are
      // listed again, and watched, as folders whose listing fails later
      // are: queued as folders to list again, which the first commit takes
      // up, and owed from then on until a listing succeeds.
      if (!registered->retry_folders.empty()) {
        std::vector<QueuedChange> owed(registered->retry_folders.size());
        for (size_t i = 0; i < owed.size(); ++i) {
          owed[i].kind = QueuedChange::Kind::folder;
          owed[i].path = std::move(registered->retry_folders[i]);
        }
        enqueue_changes(*sync, std::move(owed));
      }
    }
    // Out of watches while the collection added them: the sync thread
    // still starts, applies what the watch queued meanwhile in folders
    // already read, and then leaves the volume unwatched, as it does when
    // the limit is reached later.
  }

  if (registered) {
    volumes.collected(index, *registered, root_hook && root_hook->root_is_mount(), sync != nullptr);
  } else if (sync && offline) {
    volumes.collection_interrupted(index);
  } else {
    volumes.collection_failed(index, registered.error());
  }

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
    volumes.sync_thread_failed(index, std::move(started.error()));
    return;
  }
  if (registered) volumes.sync_thread_started(index);
}

void stop_all_sync(WorkerState& state) {
  for (const std::shared_ptr<VolumeSync>& sync : state.take_sync_records()) stop_sync_thread(*sync);
}

}  // namespace vorna::service
