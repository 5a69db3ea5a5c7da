/*
 * Folds change-watch events into one WatchedChanges and forwards opened folders to a
 * ChangeWatcher. add_watch_events handles one batch, and watched_changes feeds each batch to it in
 * order. WatchFolderHook passes each folder's descriptor and path to the watcher and ignores the
 * folder id.
 */
#include "engine/watch_changes.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace vorna::engine {

void add_watch_events(WatchedChanges& into, WatchBatch batch) {
  for (WatchEvent& event : batch) {
    ++into.events;
    if (into.rescan) continue;
    std::visit(
        [&into](auto&& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, watch_event::Renamed>) {
            // Both paths are moved in as one pair, keeping the old and new names together.
            into.changes.renames.emplace_back(std::move(e.from), std::move(e.to));
          } else if constexpr (std::is_same_v<E, watch_event::Rescan> ||
                               std::is_same_v<E, watch_event::Error>) {
            into.rescan = true;
          } else {
            // Any other event kind lands here and contributes its path.
            into.changes.paths.push_back(std::move(e.path));
          }
        },
        std::move(event));
  }
}

WatchedChanges watched_changes(std::vector<WatchBatch> batches) {
  WatchedChanges out;
  for (WatchBatch& b : batches) add_watch_events(out, std::move(b));
  return out;
}

// The folder id is unused; the watcher is keyed by descriptor and path.
void WatchFolderHook::folder_opened(uint32_t /*folder_id*/, int dir_fd, std::string_view path) {
  watcher_.folder_opened(dir_fd, path);
}

}  // namespace vorna::engine
