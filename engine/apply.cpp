#include "engine/apply.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/normalize.h"
#include "engine/relist.h"

namespace vorna::engine {
namespace {

using Clock = std::chrono::steady_clock;

// Finds children by name in (snapshot, previous) with the rule of
// lookup_path (an exact on-disk name first, else the first equal normalised
// name), but indexes a folder's children at most once per batch: many
// changed paths in one large folder cost paths + children, not paths x
// children. A batch spread over a large tree passes thousands of upper
// folders, most of them into one child only: a folder is searched child by
// child the first time and indexed only when asked again, and the index is
// flat (the children of every indexed folder in one array, found through
// open-addressed tables of positions).
class ChildFinder {
 public:
  ChildFinder(const Snapshot& s, const Layer& l) : s_(s), l_(l) {}

  // Room for `folders` folders looked into: a path of a deep chain passes
  // as many folders as it has names.
  void reserve(size_t folders) { folders_.reserve(folders); }

  // The child of `folder` named `component`: the first with that on-disk
  // name, else the first with its normalised name. A folder is searched
  // child by child the first time (most upper folders of a batch are looked
  // into once) and indexed from the second time on, so that a folder costs
  // at most about twice its children whatever the number of paths.
  std::optional<EntryId> find(EntryId folder, std::string_view component) {
    auto [seen, first_time] = folders_.try_emplace(folder);
    if (first_time) {
      seen->second.scanned = true;
      // A path almost always has the on-disk name: the name is normalised
      // only when no child has it byte for byte.
      EntryId exact = no_entry;
      for_each_child(s_, l_, folder, [&](EntryId k) {
        if (entry_disk_name(s_, l_, k) != component) return true;
        exact = k;
        return false;
      });
      if (exact != no_entry) return exact;
      normalize_component(component);
      EntryId folded = no_entry;
      for_each_child(s_, l_, folder, [&](EntryId k) {
        if (entry_normalized_name(s_, l_, k) != key_) return true;
        folded = k;
        return false;
      });
      if (folded != no_entry) return folded;
      return std::nullopt;
    }
    const Folder& f = indexed(seen->second, folder);
    uint32_t k = find_in(f, f.exact, component, &Kid::disk);
    if (k == none) {
      normalize_component(component);
      k = find_in(f, f.folded, key_, &Kid::normalized);
    }
    if (k == none) return std::nullopt;
    return kids_[k].id;
  }

 private:
  static constexpr uint32_t none = UINT32_MAX;

  void normalize_component(std::string_view component) {
    key_.clear();
    normalize_name(component, key_, scratch_);
  }

  struct Kid {
    std::string_view disk, normalized;
    EntryId id;
  };
  // One indexed folder: its children are kids_[first, first + count); each
  // table is `size` slots of slots_ from its start, a slot holding a
  // position in kids_ + 1, or 0 when free.
  struct Folder {
    uint32_t first = 0, count = 0;
    size_t exact = 0, folded = 0, size = 0;
    bool scanned = false;  // searched once, not indexed yet
  };

  // The first child of `f` whose `field` equals `name`, or none.
  uint32_t find_in(const Folder& f, size_t table, std::string_view name,
                   std::string_view Kid::*field) const {
    const size_t mask = f.size - 1;
    for (size_t i = std::hash<std::string_view>{}(name) & mask;; i = (i + 1) & mask) {
      const uint32_t slot = slots_[table + i];
      if (slot == 0) return none;
      if (kids_[slot - 1].*field == name) return slot - 1;
    }
  }

  // Enters the children of `f` into the table at `table`; an earlier child
  // with the same name keeps its slot.
  void fill(const Folder& f, size_t table, std::string_view Kid::*field) {
    const size_t mask = f.size - 1;
    for (uint32_t k = f.first; k < f.first + f.count; ++k) {
      const std::string_view name = kids_[k].*field;
      for (size_t i = std::hash<std::string_view>{}(name) & mask;; i = (i + 1) & mask) {
        uint32_t& slot = slots_[table + i];
        if (slot == 0) {
          slot = k + 1;
          break;
        }
        if (kids_[slot - 1].*field == name) break;
      }
    }
  }

  const Folder& indexed(Folder& f, EntryId id) {
    if (f.scanned) {
      f.scanned = false;
      f.first = static_cast<uint32_t>(kids_.size());
      for_each_child(s_, l_, id, [&](EntryId k) {
        kids_.push_back(Kid{entry_disk_name(s_, l_, k), entry_normalized_name(s_, l_, k), k});
        return true;
      });
      f.count = static_cast<uint32_t>(kids_.size()) - f.first;
      f.size = 4;
      while (f.size < f.count + f.count / 2 + 1) f.size *= 2;  // at most 2/3 full
      f.exact = slots_.size();
      f.folded = f.exact + f.size;
      slots_.resize(f.folded + f.size, 0);
      fill(f, f.exact, &Kid::disk);
      fill(f, f.folded, &Kid::normalized);
    }
    return f;
  }

  const Snapshot& s_;
  const Layer& l_;
  std::unordered_map<EntryId, Folder, EntryIdHash> folders_;
  std::vector<Kid> kids_;
  std::vector<uint32_t> slots_;
  std::string key_;
  NormalizeScratch scratch_;
};

// Works out, from the batch's paths, which folders to list again and which
// folders renames moved. Every path is a node of ctx.paths, taken apart
// once when it was queued, and what a node names in the index is worked out
// once, from its parent's answer: a batch costs one child lookup per
// distinct prefix, however deep the paths go and however many share their
// folders (a chain of new folders made at once reports every prefix of the
// deepest path as a path of its own).
class Planner {
 public:
  Planner(ApplyContext& ctx, const ChangeSet& changes)
      : ctx_(ctx), changes_(changes), finder_(ctx.snapshot, ctx.previous) {}

  // The dirty folders in the order they are listed.
  std::vector<EntryId> plan();

 private:
  static constexpr uint8_t resolved_bit = 1, marked_bit = 2, refresh_bit = 4, nearest_bit = 8;
  // The node's path is its entry's own on-disk names, every one of them.
  static constexpr uint8_t exact_bit = 16;

  // The entry (in snapshot, previous) that a node names, or no_entry.
  EntryId resolve(uint32_t node);
  // The node's entry when it is a folder, else that of the nearest node
  // above it that names a folder (the root at last).
  EntryId nearest_folder(uint32_t node);
  void mark(uint32_t node);
  void mark_with_parent(uint32_t node);
  [[nodiscard]] bool is_folder(EntryId id) const {
    return id != no_entry && entry_is_dir(ctx_.snapshot, ctx_.previous, id);
  }

  ApplyContext& ctx_;
  const ChangeSet& changes_;
  ChildFinder finder_;
  // Per node of ctx_.paths.
  std::vector<uint8_t> state_;
  std::vector<EntryId> resolved_, nearest_;
  std::vector<uint32_t> climb_;  // scratch of resolve and nearest_folder
  // Folders that a change inside moved: their own records are read again.
  std::vector<EntryId> refresh_;
};

EntryId Planner::resolve(uint32_t node) {
  const BatchPaths& paths = ctx_.paths;
  climb_.clear();
  uint32_t at = node;
  for (; !(state_[at] & resolved_bit); at = paths[at].parent) climb_.push_back(at);
  EntryId above = resolved_[at];  // the root is resolved from the start
  bool exact = (state_[at] & exact_bit) != 0;
  while (!climb_.empty()) {
    const uint32_t n = climb_.back();
    climb_.pop_back();
    EntryId id = no_entry;
    if (is_folder(above)) id = finder_.find(above, paths.name(n)).value_or(no_entry);
    resolved_[n] = id;
    exact = exact && id != no_entry && entry_disk_name(ctx_.snapshot, ctx_.previous, id) == paths.name(n);
    state_[n] |= resolved_bit | (exact ? exact_bit : 0);
    above = id;
  }
  return resolved_[node];
}

EntryId Planner::nearest_folder(uint32_t node) {
  const BatchPaths& paths = ctx_.paths;
  climb_.clear();
  uint32_t at = node;
  EntryId found = root_entry;
  for (; at != BatchPaths::root; at = paths[at].parent) {
    if (state_[at] & nearest_bit) {
      found = nearest_[at];
      break;
    }
    if (const EntryId id = resolve(at); is_folder(id)) {
      found = id;
      break;
    }
    climb_.push_back(at);
  }
  if (at != BatchPaths::root) {
    nearest_[at] = found;
    state_[at] |= nearest_bit;
  }
  for (const uint32_t n : climb_) {
    nearest_[n] = found;
    state_[n] |= nearest_bit;
  }
  return found;
}

// The nearest folder that the index still holds gets listed.
void Planner::mark(uint32_t node) {
  if (state_[node] & marked_bit) return;
  state_[node] |= marked_bit;
  ctx_.dirty.insert(nearest_folder(node));
}

// A changed entry: its folder is listed again, and the folder's own record
// (its time, which a change inside it moves) is read again too. That takes
// one look at the folder when the index holds it under the changed path's
// name; else the folder's parent is listed.
void Planner::mark_with_parent(uint32_t node) {
  const BatchPaths& paths = ctx_.paths;
  if (node == BatchPaths::root) {
    mark(node);
    return;
  }
  const uint32_t parent = paths[node].parent;
  mark(parent);
  if (parent == BatchPaths::root || (state_[parent] & refresh_bit)) return;
  state_[parent] |= refresh_bit;
  const EntryId id = resolve(parent);
  if (is_folder(id) && id != root_entry &&
      entry_disk_name(ctx_.snapshot, ctx_.previous, id) == paths.name(parent)) {
    refresh_.push_back(id);
  } else {
    mark(paths[parent].parent);
  }
}

std::vector<EntryId> Planner::plan() {
  const Snapshot& s = ctx_.snapshot;
  const Layer& prev = ctx_.previous;
  const BatchPaths& paths = ctx_.paths;

  const std::vector<uint32_t>& changed = changes_.paths;
  const std::vector<uint32_t>& folders = changes_.folders;
  const std::vector<uint32_t>& trees = changes_.trees;
  const std::vector<std::pair<uint32_t, uint32_t>>& renames = changes_.renames;
  finder_.reserve(paths.size());
  state_.assign(paths.size(), 0);
  resolved_.assign(paths.size(), no_entry);
  nearest_.assign(paths.size(), no_entry);
  resolved_[BatchPaths::root] = root_entry;
  state_[BatchPaths::root] = resolved_bit | exact_bit;

  // Rename targets: a folder moved by a paired rename; A->B then B->C
  // leaves C mapped to the folder that was A.
  // The paths a target held on the way (B for A->B->C): a change reported
  // under one of them happened inside the moved folder too.
  std::unordered_map<uint32_t, std::vector<uint32_t>> passed;
  for (const auto& [from, to] : renames) {
    // A folder that an earlier rename of this batch put at `from` is the
    // one that moves on, even when the index holds another folder there
    // (the one that was moved away before).
    if (const auto it = ctx_.rename_targets.find(from); it != ctx_.rename_targets.end()) {
      const EntryId moved = it->second;
      ctx_.rename_targets.erase(it);
      ctx_.rename_targets[to] = moved;
      std::vector<uint32_t> way = std::move(passed[from]);
      passed.erase(from);
      way.push_back(from);
      passed[to] = std::move(way);
    } else if (const EntryId id = resolve(from); is_folder(id) && id != root_entry) {
      ctx_.rename_targets[to] = id;
      passed.erase(to);
    }
    ctx_.marks[to] |= ApplyContext::renamed_to;
    ctx_.marks[from] |= ApplyContext::renamed_from;
  }

  // A folder that changed inside after its rename is collected, not carried.
  for (const uint32_t n : changed) ctx_.mark_changed_above(n);
  // A rename changes both folders it names: moving a file into or out of a
  // moved folder is a change inside it.
  for (const auto& [from, to] : renames) {
    ctx_.mark_changed_above(from);
    ctx_.mark_changed_above(to);
  }
  for (const uint32_t f : folders) {
    ctx_.mark_changed_above(f);  // first, so that every node flagged has its folders above flagged
    if (f != BatchPaths::root) ctx_.marks[f] |= ApplyContext::changed_inside;
  }
  // A new folder read whole: the listing of its parent (or of the nearest
  // folder above that the index holds) finds it and collects it.
  for (const uint32_t t : trees) {
    ctx_.mark_changed_above(t);
    if (t != BatchPaths::root) ctx_.marks[t] |= ApplyContext::changed_inside | ApplyContext::whole;
  }
  // A folder to be read whole is not carried, nor one above it: what the
  // index holds of it is what it is read again for, and a rename told after
  // the order to read it moves the folder, not what was read of it.
  std::vector<EntryId> read_whole;
  for (const uint32_t t : trees) {
    if (const EntryId id = resolve(t); is_folder(id) && id != root_entry) read_whole.push_back(id);
  }
  // Such a folder is not carried by its file id either (see holds_dirty).
  std::vector<EntryId> changed_inside;
  std::erase_if(ctx_.rename_targets, [&](const auto& t) {
    bool inside = ctx_.marked(t.first, ApplyContext::changed_inside);
    if (const auto way = passed.find(t.first); !inside && way != passed.end()) {
      inside = std::any_of(way->second.begin(), way->second.end(),
                           [&](uint32_t p) { return ctx_.marked(p, ApplyContext::changed_inside); });
    }
    if (inside) changed_inside.push_back(t.second);
    return inside;
  });

  for (const uint32_t n : changed) mark_with_parent(n);
  for (const auto& [from, to] : renames) {
    mark_with_parent(from);
    mark_with_parent(to);
  }
  for (const uint32_t t : trees) mark_with_parent(t);
  // Folders whose listing failed before: the folder itself, and its parent
  // in case it has gone since.
  for (const uint32_t f : folders) {
    mark(f);
    mark(f == BatchPaths::root ? f : paths[f].parent);
  }

  // The folders to list, or whose record to read, that a node names by
  // their own names: their listing needs no look-up of their path.
  for (uint32_t n = 0; n < paths.size(); ++n) {
    if ((state_[n] & exact_bit) == 0 || !is_folder(resolved_[n])) continue;
    if (ctx_.dirty.contains(resolved_[n]) || (state_[n] & refresh_bit) != 0) ctx_.folder_nodes[resolved_[n]] = n;
  }

  // Records to read again: a folder whose parent is listed anyway gets its
  // record from that listing.
  for (EntryId f : refresh_) {
    const EntryId parent = entry_parent(s, prev, f);
    if (ctx_.dirty.contains(parent)) continue;
    if (!refresh_folder_record(ctx_, f)) ctx_.dirty.insert(parent);
  }

  // File-id moves: an existing folder that a changed path names, in a
  // folder listed again, may show up elsewhere in this batch's listings.
  for (const uint32_t n : changed) {
    const EntryId id = resolve(n);
    if (!is_folder(id) || id == root_entry) continue;
    const uint64_t file_id = entry_metadata(s, prev, id).file_id;
    const EntryId parent = entry_parent(s, prev, id);
    if (file_id != 0 && parent != no_entry && ctx_.dirty.contains(parent)) {
      ctx_.file_id_moves[file_id] = id;
    }
  }

  // Shallower folders first, then by id (depth_order); each depth counted
  // once, not per comparison.
  std::vector<std::pair<uint32_t, EntryId>> by_depth;
  by_depth.reserve(ctx_.dirty.size());
  for (EntryId d : ctx_.dirty) {
    uint32_t depth = 0;
    for (EntryId at = entry_parent(s, prev, d); at != no_entry; at = entry_parent(s, prev, at)) ++depth;
    by_depth.emplace_back(depth, d);
    for (EntryId at = d; at != no_entry && ctx_.holds_dirty.insert(at).second;) {
      at = entry_parent(s, prev, at);
    }
  }
  for (const EntryId w : read_whole) {
    for (EntryId at = w; at != no_entry && ctx_.holds_dirty.insert(at).second;) at = entry_parent(s, prev, at);
  }
  // After the walk up, which stops at the first folder already held.
  ctx_.holds_dirty.insert(changed_inside.begin(), changed_inside.end());
  std::sort(by_depth.begin(), by_depth.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : to_index(a.second) < to_index(b.second);
  });
  std::vector<EntryId> order;
  order.reserve(by_depth.size());
  for (const auto& d : by_depth) order.push_back(d.second);
  return order;
}

// Sets needs_compaction when a file added by this apply shares its file id
// with another present file: a hard link, which only a new snapshot joins.
void test_hard_links(ApplyContext& ctx) {
  Layer& l = ctx.layer;
  for (uint32_t index : ctx.tally.link_candidates) {
    if (l.needs_compaction) return;
    const AddedEntry& a = l.added[index];
    if (!a.alive) continue;
    const auto it = l.links.find(a.file_id);
    if (it != l.links.end()) {
      for (uint32_t other : it->second) {
        if (other != index && l.added[other].alive) {
          l.needs_compaction = true;
          return;
        }
      }
    }
    const auto fids = ctx.snapshot.fid_index();
    auto at = std::lower_bound(fids.begin(), fids.end(), a.file_id,
                               [](const FidEntry& f, uint64_t id) { return f.file_id < id; });
    for (; at != fids.end() && at->file_id == a.file_id; ++at) {
      if (!l.is_removed(at->entry)) {
        l.needs_compaction = true;
        return;
      }
    }
  }
}

}  // namespace

ApplyOutcome apply_changes(std::shared_ptr<const Snapshot> snapshot,
                           std::shared_ptr<const Layer> previous, const ChangeSet& changes,
                           const CollectionJob& job, IoBudget& budget) {
  const auto start = Clock::now();
  ApplyContext ctx(*snapshot, *previous, job, budget, changes.tree);
  ctx.root_path = extended_path(snapshot->root);
  const std::vector<EntryId> order = Planner(ctx, changes).plan();

  ApplyOutcome out;
  for (EntryId id : order) {
    if (stop_requested(job) || ctx.cancelled) {
      out.cancelled = true;
      break;
    }
    if (!is_present(*snapshot, ctx.layer, id) || !entry_is_dir(*snapshot, ctx.layer, id)) continue;
    // Listed already below a folder listed before it (relist_below).
    if (ctx.listed_nodes.contains(id)) continue;
    relist_folder(ctx, id);
  }
  if (!out.cancelled) {
    collect_new_folders(ctx);
    if (!ctx.over_bound) {
      refresh_links(ctx);
      collect_new_folders(ctx);  // found by a folder that refresh_links listed
    }
  }
  out.over_bound = ctx.over_bound;
  // A cancel that came while the last folder was read or the new subtrees
  // collected: a subtree may be cut short.
  if (ctx.cancelled || stop_requested(job)) out.cancelled = true;

  test_hard_links(ctx);
  std::erase_if(ctx.layer.size_deltas, [](const auto& d) {
    const uint64_t* f = &d.second.size;
    return std::all_of(f, f + sizeof(FolderAggregate) / sizeof(uint64_t),
                       [](uint64_t v) { return v == 0; });
  });

  out.relisted_dirs = ctx.relisted_dirs;
  out.new_subtrees = ctx.new_subtrees;
  out.carried_nodes = ctx.carried_nodes;
  out.removed_nodes = ctx.tally.removed_nodes;
  out.added_nodes = ctx.tally.added_nodes;
  out.failed_relists = ctx.failed_relists;
  out.io_ms = ctx.io_ms;
  out.changed = ctx.tally.added_nodes > 0 || ctx.tally.removed_nodes > 0 || ctx.records_changed > 0;
  out.relist_owed = std::move(ctx.relist_owed);
  out.view = VolumeView{std::move(snapshot), std::make_shared<const Layer>(std::move(ctx.layer)), 0};
  const auto now = Clock::now();
  out.apply_ms = now < start ? 0 : std::chrono::duration<double, std::milli>(now - start).count();
  return out;
}

}  // namespace vorna::engine
