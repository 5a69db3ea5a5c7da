// engine/watch_changes.h: what the change watch gives the index. The events
// of drained watch batches fold into the ChangeSet of one apply (or into a
// demand to collect the whole volume again), and a folder hook hands every
// folder that a collection opens to the watch, so that the first
// collection of a volume gives each of its folders a watch.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/apply.h"
#include "engine/change_watcher.h"
#include "engine/collect.h"

namespace vorna::engine {

struct WatchedChanges {
  // Paths of Added, Removed and Modified events and the pairs of Renamed
  // events, in arrival order, duplicates kept; `folders` stays empty.
  ChangeSet changes;
  // A Rescan (events were lost) or an Error (the watch ended) arrived: the
  // volume must be collected again in full. Events after it only count.
  bool rescan = false;
  uint64_t events = 0;  // every event folded, dropped ones included
};

// Folds one batch into `into`.
//   [Added a, Modified b/c]       => paths {a, b/c}
//   [Renamed{a, b}, Removed c]    => renames {(a, b)}, paths {c}
//   [Added a, Rescan, Added b]    => paths {a}, rescan, events 3
void add_watch_events(WatchedChanges& into, WatchBatch batch);

// All of `batches`, in order, folded into one.
[[nodiscard]] WatchedChanges watched_changes(std::vector<WatchBatch> batches);

// Adds the watch of every folder a collection opens, while it is open.
// Safe on several walking threads at once; `watcher` must outlive the
// collection.
class WatchFolderHook final : public FolderHook {
 public:
  explicit WatchFolderHook(ChangeWatcher& watcher) noexcept : watcher_(watcher) {}
  void folder_opened(uint32_t folder_id, int dir_fd, std::string_view path) override;

 private:
  ChangeWatcher& watcher_;
};

}  // namespace vorna::engine
