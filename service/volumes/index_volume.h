// service/volumes/index_volume.h: taking one volume of the table from "queued" to
// "ready" (its first collection) and, unless it is optical or cannot be
// watched, into live change tracking: its watch before the collection, its
// sync thread after it. And the worker's end of all change tracking.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "service/worker/sync_record.h"
#include "service/worker/worker.h"

namespace vorna::service {

inline constexpr std::string_view optical_unwatched_text = "광학 매체는 감시하지 않음";

// Starts a watched volume's sync thread (start_sync_thread; tests make it
// fail).
using SyncThreadStarter = std::function<std::expected<void, std::string>(
    std::shared_ptr<WorkerState>, size_t, std::shared_ptr<VolumeSync>)>;

// Collects the volume at `index` of the table (which must exist) and
// records every outcome in its entry; returns when the first collection is
// over, leaving the watch and sync threads running. A watch that cannot
// start (the kernel's watch limit among the reasons) leaves the volume
// collected once and "unwatched" with the reason (a limit reached during
// the collection: once the sync thread has applied what the watch queued); a sync thread that cannot
// start leaves it "error" with the reason and no watch. A record already
// filed for the mount is stopped before this one takes its place; after
// stop_all_sync no watch or sync thread starts.
void index_and_watch_volume(const std::shared_ptr<WorkerState>& state, size_t index);
void index_and_watch_volume(const std::shared_ptr<WorkerState>& state, size_t index,
                            const SyncThreadStarter& start_thread);

// Ends every volume's change tracking: when it returns no watch or sync
// thread of the worker runs, and none starts later. Table entries stay.
void stop_all_sync(WorkerState& state);

}  // namespace vorna::service
