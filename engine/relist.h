// engine/relist.h: the inner step of apply_changes. One folder that a change
// batch marked dirty is listed again, one level deep, and the listing is
// merged into the working layer: unchanged entries keep their ids, changed
// files are replaced, vanished entries leave with their subtrees, and new
// folders get their subtree copied from the previous state (carried) or,
// once every dirty folder is listed, collected from disk all in one walk.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/batch_paths.h"
#include "engine/budget.h"
#include "engine/collect.h"
#include "engine/held_folders.h"
#include "engine/layer.h"
#include "engine/snapshot.h"

namespace vorna::engine {

// The working state of one apply_changes call. `snapshot` and `previous`
// are only read; `layer` becomes the new layer.
struct ApplyContext {
  ApplyContext(const Snapshot& s, const Layer& prev, const CollectionJob& j, IoBudget& b, const BatchPaths& p)
      : snapshot(s), previous(prev), layer(prev), job(j), budget(b), paths(p), marks(p.size(), 0) {}

  const Snapshot& snapshot;
  const Layer& previous;
  Layer layer;
  std::string root_path;  // the root as collection opens it: absolute, no trailing '/' but "/"
  const CollectionJob& job;
  IoBudget& budget;

  // Every path the batch names, with its prefixes, and what the batch says
  // of each node (the bits below). A folder whose node is changed_inside is
  // collected rather than carried by its file id; one listed at a node that
  // is renamed_to (every rename target, also those dropped from
  // rename_targets) is not the folder the index held there.
  const BatchPaths& paths;
  // Some path of the batch lies below the node, or it is a folder to list
  // again itself: a folder here changed inside.
  static constexpr uint8_t changed_inside = 1;
  // A rename of the batch named the node as its target.
  static constexpr uint8_t renamed_to = 2;
  // A rename of the batch named the node as its source: what the index
  // holds here has moved away.
  static constexpr uint8_t renamed_from = 4;
  // A folder to read from disk in full, never kept nor carried from what
  // the index holds.
  static constexpr uint8_t whole = 8;
  std::vector<uint8_t> marks;  // per node of `paths`
  // Whether `node` (none: never) carries `bit`.
  [[nodiscard]] bool marked(uint32_t node, uint8_t bit) const {
    return node != BatchPaths::none && (marks[node] & bit) != 0;
  }
  // Sets changed_inside on every proper ancestor of `node` up to the first
  // one that has it already (whose own ancestors have it too), the root
  // left out.
  void mark_changed_above(uint32_t node) {
    for (uint32_t at = paths[node].parent; at != BatchPaths::none && at != BatchPaths::root; at = paths[at].parent) {
      if (marks[at] & changed_inside) return;
      marks[at] |= changed_inside;
    }
  }
  // Node of `paths` -> the folder (in previous) that a rename moved there.
  std::unordered_map<uint32_t, EntryId> rename_targets;
  // File id -> a folder (in previous) that a changed path names.
  std::unordered_map<uint64_t, EntryId> file_id_moves;
  std::unordered_set<EntryId, EntryIdHash> dirty;
  // The dirty folders, every ancestor of one (through previous) and every
  // rename target dropped for a change inside: a folder here is not
  // carried, its copy would miss the changes below it.
  std::unordered_set<EntryId, EntryIdHash> holds_dirty;

  // New folders that nothing could be copied from, collected all in one
  // walk once every dirty folder has been listed (collect_new_folders).
  struct NewFolder {
    EntryId parent = no_entry;  // the listed folder it appeared in
    std::string rel;            // its path from the volume root, on-disk bytes
    std::string display, raw;   // its name: UTF-8, and the on-disk bytes when lossy
    NewEntry entry;             // its record; name and raw_name are set when it is added
  };
  std::vector<NewFolder> new_folders;
  // The folders listed last, still open: a folder below one of them is
  // opened beneath it rather than by its path (see HeldFolders).
  HeldFolders<EntryId> open;
  // Opens `folder` (not the root) beneath the nearest folder above it that
  // is held open, by its on-disk names from there; by its whole path when
  // none is. Only as a place to look names up beneath when `place`.
  [[nodiscard]] std::expected<platform::Fd, platform::ListFailure> open_below_held(EntryId folder, bool place);
  // Folder listed -> its node of `paths` (none when no path names it).
  std::unordered_map<EntryId, uint32_t, EntryIdHash> listed_nodes;
  // Folder -> the node of `paths` that names it by its own on-disk names,
  // for the folders the planner found so: to be listed, or their record
  // read again. Saves taking a long path apart once more.
  std::unordered_map<EntryId, uint32_t, EntryIdHash> folder_nodes;
  // Known subfolders that a listing found to be read again now, before
  // anything else is listed: those of a folder that may be listed but not
  // searched (they cannot be opened, as a collection finds them), and
  // those of a folder listed successfully that carry the refused bit (they
  // may open now). relist_folder works them off.
  std::vector<EntryId> relist_below;

  // added_nodes, removed_nodes, link candidates, and the file ids of the
  // files removed or replaced that other names may share (refresh_links).
  EditTally tally;
  uint64_t relisted_dirs = 0, new_subtrees = 0, carried_nodes = 0;
  uint64_t failed_relists = 0;  // listings and new subtrees' reads that failed, refusals not counted
  // Folders whose own record (time, attributes, unreadable bits) changed
  // in place; entries added and removed are in `tally`.
  uint64_t records_changed = 0;
  double io_ms = 0;
  bool cancelled = false;  // a new subtree's collection was cancelled
  // The new subtrees hold more entries than the job's max_entries: none of
  // them was taken in.
  bool over_bound = false;
  // The folders whose read failed (not refused), to be listed again.
  std::vector<std::string> relist_owed;

  // The absolute path of `folder` (on-disk bytes; root_path for the root),
  // and the same relative to the root. Built in one buffer kept for the
  // whole apply: a folder in the folder asked last extends it in place, so
  // a deep folder and its children cost their path once, not once a look.
  // Valid until the next call of either.
  std::string_view folder_path(EntryId folder);
  std::string_view folder_rel(EntryId folder);

 private:
  std::string path_;
  EntryId path_of_ = no_entry;
  std::vector<std::string_view> path_names_;
};

// Lists folder `folder` (present in ctx.layer) again and merges the listing.
// A refused read (EACCES, EPERM) leaves the folder empty with its denied
// bit, counted in unreadable_dirs, as a collection records it. Any other
// failure (EIO, ENOMEM, EMFILE, a listing that breaks off) keeps the
// folder's known children, but for those a rename of the batch moved away:
// the folder gets its failed bit, counts in unreadable_dirs and
// failed_relists, and goes into relist_owed. The known subfolders that the
// listing finds unsearchable, or that carry the denied bit while the
// folder itself was read, are listed again at once (and below them as far
// as they open), so that they hold what a collection would find now.
void relist_folder(ApplyContext& ctx, EntryId folder);

// Reads the own record of `folder` (present in ctx.layer, not the root)
// again with one look at it in its parent, rather than a listing of the
// whole parent, and takes its new time and attributes. False, with nothing
// changed, when the name no longer holds the folder the index knows (gone,
// replaced, unreadable, a link now): the parent must then be listed.
[[nodiscard]] bool refresh_folder_record(ApplyContext& ctx, EntryId folder);

// Reads the subtrees of ctx.new_folders in one walk (collect_folders) and
// appends each below the folder it appeared in. A folder in them whose
// read failed (not refused) counts in failed_relists and goes into
// relist_owed, as a failed listing does. Sets ctx.cancelled when the
// cancel flag cut the walk short, and ctx.over_bound, appending nothing,
// when they hold more entries than the job's max_entries.
void collect_new_folders(ApplyContext& ctx);

// Hard links: a file written through one name changes every other name of
// it, but the watch reports only the name written. Every present name that
// shares its file id with a file this call added or removed (replaced,
// found gone, or gone with a folder removed, replaced or moved), and that
// this call did not just read from disk, is looked at again on disk and
// replaced when its record changed; a name that is no longer a file there
// has its folder listed again.
void refresh_links(ApplyContext& ctx);

}  // namespace vorna::engine
