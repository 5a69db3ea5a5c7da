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
#include "base/path.h"
#include "engine/relist.h"

namespace vorna::engine {
namespace {

using Clock = std::chrono::steady_clock;

// Resolves relative paths in (snapshot, previous) with the rule of
// lookup_path (an exact on-disk name first, else the first equal normalised
// name), but indexes a folder's children at most once per batch: many
// changed paths in one large folder cost paths + children, not paths x
// children. A batch spread over a large tree passes thousands of upper
// folders, most of them into one child only: resolved prefixes are kept,
// a folder is searched child by child the first time and indexed only when
// asked again, and the index is flat (the children of every indexed folder
// in one array, found through open-addressed tables of positions).
class PathResolver {
 public:
  PathResolver(const Snapshot& s, const Layer& l) : s_(s), l_(l) {}

  [[nodiscard]] std::optional<EntryId> resolve(std::string_view path) {
    // Start below the longest folder prefix resolved before: the paths of a
    // batch share their upper folders.
    EntryId at = root_entry;
    size_t pos = 0;
    for (size_t cut = path.rfind('/'); cut != std::string_view::npos && cut > 0;
         cut = path.rfind('/', cut - 1)) {
      if (const auto it = prefixes_.find(path.substr(0, cut)); it != prefixes_.end()) {
        at = it->second;
        pos = cut + 1;
        break;
      }
    }
    while (pos < path.size()) {
      size_t end = path.find('/', pos);
      if (end == std::string_view::npos) end = path.size();
      const std::string_view component = path.substr(pos, end - pos);
      pos = end + 1;
      if (component.empty()) continue;
      if (!entry_is_dir(s_, l_, at)) return std::nullopt;
      const std::optional<EntryId> child = lookup(at, component);
      if (!child) return std::nullopt;
      at = *child;
      if (end < path.size() && entry_is_dir(s_, l_, at)) prefixes_.emplace(path.substr(0, end), at);
    }
    return at;
  }

 private:
  static constexpr uint32_t none = UINT32_MAX;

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
  uint32_t find(const Folder& f, size_t table, std::string_view name,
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

  // The child of `folder` named `component`: the first with that on-disk
  // name, else the first with its normalised name. A folder is searched
  // child by child the first time (most upper folders of a batch are looked
  // into once) and indexed from the second time on, so that a folder costs
  // at most about twice its children whatever the number of paths.
  std::optional<EntryId> lookup(EntryId folder, std::string_view component) {
    key_.clear();
    normalize_name(component, key_, scratch_);
    auto [seen, first_time] = folders_.try_emplace(folder);
    if (first_time) {
      seen->second.scanned = true;
      EntryId exact = no_entry, folded = no_entry;
      for_each_child(s_, l_, folder, [&](EntryId k) {
        if (entry_disk_name(s_, l_, k) == component) {
          exact = k;
          return false;
        }
        if (folded == no_entry && entry_normalized_name(s_, l_, k) == key_) folded = k;
        return true;
      });
      if (exact != no_entry) return exact;
      if (folded != no_entry) return folded;
      return std::nullopt;
    }
    const Folder& f = indexed(seen->second, folder);
    uint32_t k = find(f, f.exact, component, &Kid::disk);
    if (k == none) k = find(f, f.folded, key_, &Kid::normalized);
    if (k == none) return std::nullopt;
    return kids_[k].id;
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
  // Folder prefixes of paths resolved so far (as written) -> their folder.
  std::unordered_map<std::string, EntryId, PathHash, std::equal_to<>> prefixes_;
  std::vector<Kid> kids_;
  std::vector<uint32_t> slots_;
  std::string key_;
  NormalizeScratch scratch_;
};

// The text without trailing separators, up to its last separator ("" when
// there is none).
std::string_view parent_text(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  const size_t cut = text.rfind('/');
  if (cut == std::string_view::npos) return {};
  text = text.substr(0, cut);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Adds every proper folder prefix of a cleaned path ("a/b/c": "a", "a/b").
// Longest first: a prefix already there has all of its own prefixes there,
// so ten thousand paths below one deep folder add its chain once.
void add_prefixes(PathSet& into, std::string_view path) {
  for (size_t cut = path.rfind('/'); cut != std::string_view::npos;
       cut = cut == 0 ? std::string_view::npos : path.rfind('/', cut - 1)) {
    const std::string_view prefix = path.substr(0, cut);
    if (into.contains(prefix)) return;
    into.emplace(prefix);
  }
}

class Planner {
 public:
  Planner(ApplyContext& ctx, const ChangeSet& changes)
      : ctx_(ctx), changes_(changes), resolver_(ctx.snapshot, ctx.previous) {}

  // The dirty folders in the order they are listed.
  std::vector<EntryId> plan();

 private:
  void mark(std::string_view text);
  void mark_with_parent(std::string_view text);

  ApplyContext& ctx_;
  const ChangeSet& changes_;
  PathResolver resolver_;
  std::unordered_set<std::string> marked_;
  // Folders that a change inside moved: their own records are read again.
  std::unordered_set<std::string> refresh_texts_;
  std::vector<EntryId> refresh_;
};

void Planner::mark(std::string_view text) {
  std::string cleaned = clean_rel_path(text);
  if (!marked_.insert(cleaned).second) return;
  std::string_view at = cleaned;
  for (;;) {
    if (at.empty()) {
      ctx_.dirty.insert(root_entry);
      return;
    }
    const auto id = resolver_.resolve(at);
    if (id && entry_is_dir(ctx_.snapshot, ctx_.previous, *id)) {
      ctx_.dirty.insert(*id);
      return;
    }
    at = parent_text(at);
  }
}

// A changed entry: its folder is listed again, and the folder's own record
// (its time, which a change inside it moves) is read again too. That takes
// one look at the folder when the index holds it under the changed path's
// name; else the folder's parent is listed.
void Planner::mark_with_parent(std::string_view text) {
  const std::string_view parent = parent_text(trim_separators(text));
  mark(parent);
  if (parent.empty() || !refresh_texts_.insert(clean_rel_path(parent)).second) return;
  const auto id = resolver_.resolve(parent);
  const size_t cut = parent.rfind('/');
  const std::string_view name = cut == std::string_view::npos ? parent : parent.substr(cut + 1);
  if (id && *id != root_entry && entry_is_dir(ctx_.snapshot, ctx_.previous, *id) &&
      entry_disk_name(ctx_.snapshot, ctx_.previous, *id) == name) {
    refresh_.push_back(*id);
  } else {
    mark(parent_text(parent));
  }
}

std::vector<EntryId> Planner::plan() {
  const Snapshot& s = ctx_.snapshot;
  const Layer& prev = ctx_.previous;

  // Rename targets: a folder moved by a paired rename; A->B then B->C
  // leaves C mapped to the folder that was A.
  // The paths a target held on the way (B for A->B->C): a change reported
  // under one of them happened inside the moved folder too.
  std::unordered_map<std::string, std::vector<std::string>> passed;
  for (const auto& [from, to] : changes_.renames) {
    std::string to_key = clean_rel_path(to);
    std::string from_key = clean_rel_path(from);
    // A folder that an earlier rename of this batch put at `from` is the
    // one that moves on, even when the index holds another folder there
    // (the one that was moved away before).
    if (const auto it = ctx_.rename_targets.find(from_key); it != ctx_.rename_targets.end()) {
      const EntryId moved = it->second;
      ctx_.rename_targets.erase(it);
      ctx_.rename_targets[to_key] = moved;
      std::vector<std::string> way = std::move(passed[from_key]);
      passed.erase(from_key);
      way.push_back(std::move(from_key));
      passed[to_key] = std::move(way);
    } else if (const auto id = resolver_.resolve(from);
               id && *id != root_entry && entry_is_dir(s, prev, *id)) {
      ctx_.rename_targets[to_key] = *id;
      passed.erase(to_key);
    }
    ctx_.renamed_to.insert(std::move(to_key));
  }

  // A folder that changed inside after its rename is collected, not carried.
  for (const std::string& p : changes_.paths) add_prefixes(ctx_.changed_dirs, clean_rel_path(p));
  // A rename changes both folders it names: moving a file into or out of a
  // moved folder is a change inside it.
  for (const auto& [from, to] : changes_.renames) {
    add_prefixes(ctx_.changed_dirs, clean_rel_path(from));
    add_prefixes(ctx_.changed_dirs, clean_rel_path(to));
  }
  for (const std::string& f : changes_.folders) {
    std::string cleaned = clean_rel_path(f);
    add_prefixes(ctx_.changed_dirs, cleaned);
    ctx_.changed_dirs.insert(std::move(cleaned));
  }
  // Such a folder is not carried by its file id either (see holds_dirty).
  std::vector<EntryId> changed_inside;
  std::erase_if(ctx_.rename_targets, [&](const auto& t) {
    bool changed = ctx_.changed_dirs.contains(t.first);
    if (const auto way = passed.find(t.first); !changed && way != passed.end()) {
      changed = std::any_of(way->second.begin(), way->second.end(),
                            [&](const std::string& p) { return ctx_.changed_dirs.contains(p); });
    }
    if (changed) changed_inside.push_back(t.second);
    return changed;
  });

  for (const std::string& p : changes_.paths) mark_with_parent(p);
  for (const auto& [from, to] : changes_.renames) {
    mark_with_parent(from);
    mark_with_parent(to);
  }
  // Folders whose listing failed before: the folder itself, and its parent
  // in case it has gone since.
  for (const std::string& f : changes_.folders) {
    mark(f);
    mark(parent_text(trim_separators(f)));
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
  for (const std::string& p : changes_.paths) {
    const auto id = resolver_.resolve(p);
    if (!id || *id == root_entry || !entry_is_dir(s, prev, *id)) continue;
    const uint64_t file_id = entry_metadata(s, prev, *id).file_id;
    const EntryId parent = entry_parent(s, prev, *id);
    if (file_id != 0 && parent != no_entry && ctx_.dirty.contains(parent)) {
      ctx_.file_id_moves[file_id] = *id;
    }
  }

  std::vector<EntryId> order(ctx_.dirty.begin(), ctx_.dirty.end());
  for (EntryId d : order) {
    for (EntryId at = d; at != no_entry && ctx_.holds_dirty.insert(at).second;) {
      at = entry_parent(s, prev, at);
    }
  }
  // After the walk up, which stops at the first folder already held.
  ctx_.holds_dirty.insert(changed_inside.begin(), changed_inside.end());
  std::sort(order.begin(), order.end(),
            [&](EntryId a, EntryId b) { return depth_order(s, prev, a, b); });
  return order;
}

bool cancel_set(const CollectionJob& job) {
  return job.cancel && job.cancel->load(std::memory_order_acquire);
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
  ApplyContext ctx(*snapshot, *previous, job, budget);
  ctx.root_path = extended_path(snapshot->root);
  const std::vector<EntryId> order = Planner(ctx, changes).plan();

  ApplyOutcome out;
  for (EntryId id : order) {
    if (cancel_set(job) || ctx.cancelled) {
      out.cancelled = true;
      break;
    }
    if (!is_present(*snapshot, ctx.layer, id) || !entry_is_dir(*snapshot, ctx.layer, id)) continue;
    relist_folder(ctx, id);
  }
  // A cancel that came while the last folder was read or its new subtree
  // collected: that subtree may be cut short.
  if (ctx.cancelled || cancel_set(job)) out.cancelled = true;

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
  out.relist_again = std::move(ctx.relist_again);
  out.view = VolumeView{std::move(snapshot), std::make_shared<const Layer>(std::move(ctx.layer)), 0};
  const auto now = Clock::now();
  out.apply_ms = now < start ? 0 : std::chrono::duration<double, std::milli>(now - start).count();
  return out;
}

}  // namespace vorna::engine
