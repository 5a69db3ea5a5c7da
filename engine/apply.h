// engine/apply.h: turns one batch of change notifications of a volume into
// the volume's next layer. The watch says which paths changed, not what
// they look like now, so the folders that hold the changes are listed again
// (engine/relist.h) and their listings merged into a copy of the layer; a
// folder that shows up under a new name is copied from the previous state
// when the index can tell where it came from, else collected afresh.
// The disk may be ahead of the batch (renames not told yet): a folder read
// at a path holds what is there only when it is the folder listed there by
// identity; another one fails the read, which is made again with a later
// batch (listed_folder_check), so no folder is filed with the other's
// contents for a later rename to carry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/batch_paths.h"
#include "engine/budget.h"
#include "engine/collect.h"
#include "engine/layer.h"
#include "engine/snapshot.h"

namespace vorna::engine {

struct ApplyOutcome {
  VolumeView view;                 // {the same snapshot, the new layer, generation 0}
  uint64_t relisted_dirs = 0;      // folders listed again
  uint64_t new_subtrees = 0;       // new folders collected in full
  uint64_t carried_nodes = 0;      // entries copied from the previous state, carried folders included
  uint64_t removed_nodes = 0;      // base bits newly set plus added entries that died
  uint64_t added_nodes = 0;        // entries appended to the layer
  uint64_t failed_relists = 0;     // reads that failed but for refusals (children kept)
  double io_ms = 0;                // listing folders plus collecting new subtrees
  double apply_ms = 0;             // the whole call
  // The job's cancel or superseded flag stopped the work (also inside the
  // last folder's new subtree): the layer is consistent but partial and must
  // not be published.
  bool cancelled = false;
  // The batch's new subtrees hold more entries than the job's max_entries:
  // the layer lacks them and must not be published; the volume is to be
  // collected again instead.
  bool over_bound = false;
  // The layer differs from the previous one: entries were added or
  // removed, or a folder's own record changed. Otherwise there is nothing
  // to publish.
  bool changed = false;
  // Relative paths (raw bytes) of folders whose read failed, but for
  // refusals: they keep what they held and are owed a listing, with the
  // next batch's `folders`, until one succeeds.
  std::vector<std::string> relist_owed;
};

// Applies `changes` to `previous` (a layer over `snapshot`), listing folders
// with the job's method under its budget keys and collecting the batch's new
// subtrees in one walk (collect_folders) once every dirty folder is listed.
// Never fails: unreadable folders are recorded as such (a refused one
// empty, one that failed otherwise with what it held, to be listed again).
// Runs on the volume's sync thread, one call at a time per volume; reads
// snapshot and previous without locks.
[[nodiscard]] ApplyOutcome apply_changes(std::shared_ptr<const Snapshot> snapshot,
                                         std::shared_ptr<const Layer> previous,
                                         const ChangeSet& changes, const CollectionJob& job,
                                         IoBudget& budget);

}  // namespace vorna::engine
