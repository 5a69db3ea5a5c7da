#include "engine/relist.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/normalize.h"
#include "base/utf8.h"
#include "platform/dir_list.h"

namespace vorna::engine {
namespace {

using Clock = std::chrono::steady_clock;

double relist_ms_since(Clock::time_point start) {
  const auto now = Clock::now();
  return now < start ? 0 : std::chrono::duration<double, std::milli>(now - start).count();
}

// One child of the listing; its name is raw bytes in Listing::raw.
struct Listed {
  uint32_t raw_offset = 0, raw_len = 0;
  uint64_t size = 0, allocated = 0, mtime = 0, file_id = 0, birth = 0;
  uint32_t attributes = 0;
  bool is_dir = false;
  // Looked at in the folder: false when the folder may be listed but not
  // searched, so that only the name and kind are known.
  bool examined = true;
};

// Links and other mounts' roots are never recorded, nor any reparse point
// when the job skips them.
bool left_out(const platform::ListedEntry& e, bool skip_reparse_points) {
  return e.name_surrogate ||
         (skip_reparse_points && (e.attributes & platform::file_attr_reparse_point));
}

// The entry's metadata as the index records it (folders have no sizes);
// the name is left to the caller.
Listed listed_of(const platform::ListedEntry& e) {
  Listed l;
  l.is_dir = e.is_dir;
  l.attributes = e.attributes;
  l.mtime = e.mtime_filetime;
  l.file_id = e.file_id;
  l.birth = e.birth_time;
  l.examined = e.device != 0;
  if (!e.is_dir) {
    l.size = e.size_bytes;
    l.allocated = e.allocated_bytes;
  }
  return l;
}

// The children of one folder read, as a collection would record them:
// links and other mounts' roots left out.
class Listing final : public platform::EntrySink {
 public:
  explicit Listing(bool skip_reparse_points) : skip_reparse_points_(skip_reparse_points) {}

  void add(const platform::ListedEntry& e) override {
    if (left_out(e, skip_reparse_points_)) return;
    Listed l = listed_of(e);
    l.raw_offset = static_cast<uint32_t>(raw.size());
    l.raw_len = static_cast<uint32_t>(e.name.size());
    raw.append(e.name);
    entries.push_back(l);
  }

  [[nodiscard]] std::string_view name(const Listed& l) const {
    return std::string_view(raw).substr(l.raw_offset, l.raw_len);
  }

  std::string raw;
  std::vector<Listed> entries;

 private:
  bool skip_reparse_points_;
};

enum class Identity : uint8_t { same, different, unknown };

// Is the listed folder `r` the folder `e` of (s, l)? Inode and birth time
// together name a folder; an inode alone may have been reused already.
Identity identity(const Snapshot& s, const Layer& l, EntryId e, const Listed& r) {
  const uint64_t inode = entry_metadata(s, l, e).file_id;
  if (inode == 0 || r.file_id == 0) return Identity::unknown;
  if (inode != r.file_id) return Identity::different;
  const uint64_t birth = entry_birth_time(l, e);
  if (birth == 0 || r.birth == 0) return Identity::unknown;
  return birth == r.birth ? Identity::same : Identity::different;
}

// A NewEntry of a listed child; `display` holds its UTF-8 form.
NewEntry new_entry_of(const Listing& listing, const Listed& r, std::string& display) {
  display.clear();
  const std::string_view raw = listing.name(r);
  const bool lossy = append_utf8_lossy(display, raw);
  NewEntry n;
  n.name = display;
  if (lossy) n.raw_name = raw;
  n.is_dir = r.is_dir;
  n.flags = lossy ? entry_lossy_name : 0;
  n.size = r.size;
  n.allocated = r.allocated;
  n.mtime = r.mtime;
  n.file_id = r.file_id;
  n.birth_time = r.birth;
  n.attributes = r.attributes;
  return n;
}

// A folder that is still the one the index holds: only its own time and
// attributes can have changed; its id and subtree stay.
void set_folder_meta(ApplyContext& ctx, EntryId folder, const Listed& r) {
  Layer& l = ctx.layer;
  const EntryMetadata o = entry_metadata(ctx.snapshot, l, folder);
  if (o.mtime == r.mtime && o.attributes == r.attributes) return;
  ++ctx.records_changed;
  if (is_layer_entry(folder)) {
    AddedEntry& a = l.added[added_index(folder)];
    a.mtime = r.mtime;
    a.attributes = r.attributes;
  } else {
    const uint8_t bits =
        entry_flags(ctx.snapshot, l, folder) & (entry_read_denied | entry_read_failed);
    set_meta_override(l, ctx.snapshot, folder, MetaOverride{r.mtime, r.attributes, bits});
  }
}

std::string child_rel(std::string_view rel, std::string_view name) {
  std::string out;
  out.reserve(rel.size() + 1 + name.size());
  out.append(rel);
  if (!rel.empty()) out.push_back('/');
  out.append(name);
  return out;
}

// Copies the subtree below `source` (as `previous` holds it) below `copy`.
// A copied folder whose read had failed holds what it held where it was,
// or nothing when it was never read (moved away while a collection went to
// read it): it is listed again where it is now (relist_below), as the
// listing owed to it at its old path can no longer reach it.
void copy_subtree(ApplyContext& ctx, EntryId source, EntryId copy) {
  const Snapshot& s = ctx.snapshot;
  const Layer& prev = ctx.previous;
  std::vector<std::pair<EntryId, EntryId>> stack{{source, copy}};
  std::vector<EntryId> kids;
  while (!stack.empty()) {
    const auto [from, to] = stack.back();
    stack.pop_back();
    kids.clear();
    for_each_child(s, prev, from, [&](EntryId x) {
      kids.push_back(x);
      return true;
    });
    for (EntryId x : kids) {
      const EntryMetadata m = entry_metadata(s, prev, x);
      NewEntry n;
      n.name = entry_name(s, prev, x);
      n.is_dir = entry_is_dir(s, prev, x);
      n.flags = entry_flags(s, prev, x);
      if (n.flags & entry_lossy_name) n.raw_name = entry_disk_name(s, prev, x);
      n.size = m.size;
      n.allocated = m.allocated;
      n.mtime = m.mtime;
      n.file_id = m.file_id;
      n.attributes = m.attributes;
      n.birth_time = entry_birth_time(prev, x);
      // The names are views into previous's buffers, which add_entry does
      // not touch: it appends to the working copy's own.
      const EntryId added = add_entry(ctx.layer, to, n, false, ctx.tally);
      if (n.is_dir) stack.emplace_back(x, added);
      if (n.is_dir && (n.flags & entry_read_failed) != 0) ctx.relist_below.push_back(added);
    }
  }
}

// Appends the batches `of` (indexes into collected.batches, in order) of
// the collected subtree whose root has folder id `top_folder` below `top`
// (the layer folder of that root). The folders whose read failed (not
// refused) are appended to `failed`.
void import_collected(ApplyContext& ctx, const CollectedVolume& collected,
                      const std::vector<uint32_t>& of, uint32_t top_folder, EntryId top,
                      std::vector<EntryId>& failed) {
  std::unordered_map<uint32_t, EntryId> folders{{top_folder, top}};
  for (const uint32_t k : of) {
    const FolderBatch& b = collected.batches[k];
    const auto it = folders.find(b.folder_id);
    if (it == folders.end()) continue;
    const EntryId parent = it->second;
    const uint8_t bits = static_cast<uint8_t>(static_cast<uint32_t>(b.status) * 2);
    if (bits != 0) set_read_bits(ctx.layer, ctx.snapshot, parent, bits);
    if (b.status == FolderStatus::error) failed.push_back(parent);
    size_t raw_at = 0;  // b.raw is in entry order
    for (size_t i = 0; i < b.entries.size(); ++i) {
      const CollectedEntry& e = b.entries[i];
      NewEntry n;
      n.name = std::string_view(b.names).substr(e.name_offset, e.name_len);
      if (e.lossy_name) {
        while (raw_at < b.raw.size() && b.raw[raw_at].entry < i) ++raw_at;
        if (raw_at < b.raw.size() && b.raw[raw_at].entry == i) {
          n.raw_name = std::string_view(b.raw_names).substr(b.raw[raw_at].offset, b.raw[raw_at].len);
        }
      }
      n.is_dir = e.is_dir != 0;
      n.flags = e.lossy_name ? entry_lossy_name : 0;
      n.size = e.size;
      n.allocated = e.allocated;
      n.mtime = e.mtime;
      n.file_id = e.file_id;
      n.attributes = e.attributes;
      const EntryId y = add_entry(ctx.layer, parent, n, true, ctx.tally);
      if (e.is_dir && e.folder_id != no_folder) folders.emplace(e.folder_id, y);
    }
  }
}

class Relister {
 public:
  Relister(ApplyContext& ctx, EntryId folder) : ctx_(ctx), s_(ctx.snapshot), f_(folder) {}
  void run();

 private:
  // What a listed child is matched with among the present children.
  struct Match {
    EntryId old = no_entry;
    bool exact = false;  // the on-disk names are equal byte for byte
  };

  bool read();
  void record_status(FolderStatus status);
  void match_children();
  void merge(const Listed& r, const Match& m);
  void add_file(const Listed& r);
  void add_folder(const Listed& r, const Match& m);
  std::optional<EntryId> carry_source(const Listed& r, const Match& m, uint32_t node);
  // The batch's node of the child `name` of this folder, or none.
  [[nodiscard]] uint32_t child_node(std::string_view name) const {
    return ctx_.paths.child(node_, name);
  }
  // Removes the children that the failed listing did not return and that a
  // rename of this batch moved away.
  void drop_renamed_away();

  // The folder's path from the root, on-disk bytes.
  [[nodiscard]] std::string_view rel() const { return ctx_.folder_rel(f_); }

  ApplyContext& ctx_;
  const Snapshot& s_;
  EntryId f_;
  uint32_t node_ = BatchPaths::none;  // the folder's path among the batch's paths
  Listing listing_{ctx_.job.skip_reparse_points};
  FolderStatus status_ = FolderStatus::ok;
  bool swapped_ = false;  // another folder was found at its name
  std::vector<EntryId> old_;
  std::vector<Match> matches_;       // per listed entry
  std::vector<uint8_t> old_matched_; // per old child
  std::string display_;
};

bool Relister::read() {
  const auto start = Clock::now();
  const EntryId parent = f_ == root_entry ? no_entry : entry_parent(s_, ctx_.layer, f_);
  const std::string_view name = f_ == root_entry ? std::string_view() : entry_disk_name(s_, ctx_.layer, f_);
  // Found from the parent's node when the parent was listed, or as the
  // planner found it, rather than by every name of a long path.
  if (const auto up = ctx_.listed_nodes.find(parent); up != ctx_.listed_nodes.end()) {
    node_ = ctx_.paths.child(up->second, name);
  } else if (const auto known = ctx_.folder_nodes.find(f_); known != ctx_.folder_nodes.end()) {
    node_ = known->second;
  } else {
    node_ = ctx_.paths.find(rel());
  }
  ctx_.listed_nodes[f_] = node_;
  platform::FolderLister lister(ctx_.job.record_source);
  const auto method =
      ctx_.job.enumerate_by_path ? platform::ListMethod::by_path : platform::ListMethod::by_handle;
  std::expected<void, platform::ListFailure> listed;
  {
    BudgetGuard guard = ctx_.budget.acquire(ctx_.job.budget_keys);
    // The root may be a link the user named, as for collection.
    auto dir = f_ == root_entry ? platform::open_folder(ctx_.folder_path(f_), true)
                                : ctx_.open_below_held(f_, /*place=*/false);
    // Another folder at its name (the two traded places after the index
    // last saw them): read again once the renames that say so are in.
    if (dir && f_ != root_entry) {
      if (auto same = listed_folder_check(*dir, entry_metadata(s_, ctx_.layer, f_).file_id); !same) {
        swapped_ = same.error().err == ESTALE;
        dir = std::unexpected(same.error());
      }
    }
    if (dir && ctx_.job.folder_hook) {
      // Watched before it is read, as a collection does it.
      (void)ctx_.job.folder_hook->folder_opened(no_folder, -1, dir->get(), ctx_.folder_path(f_));
    }
    if (dir) {
      listed = lister.list(*dir, method, listing_);
      if (listed) ctx_.open.keep(f_, std::move(*dir), /*listed=*/true);
    } else {
      listed = std::unexpected(dir.error());
    }
  }
  ++ctx_.relisted_dirs;
  ctx_.io_ms += relist_ms_since(start);
  if (listed) return true;
  status_ = listed.error().kind == platform::ListError::refused ? FolderStatus::denied
                                                                : FolderStatus::error;
  return false;
}

void Relister::record_status(FolderStatus status) {
  Layer& l = ctx_.layer;
  const uint8_t bits = static_cast<uint8_t>(static_cast<uint32_t>(status) * 2);
  const uint8_t old_bits = entry_flags(s_, l, f_) & (entry_read_denied | entry_read_failed);
  if (bits == old_bits) return;
  ++ctx_.records_changed;
  set_read_bits(l, s_, f_, bits);
  const int delta = (bits != 0 ? 1 : 0) - (old_bits != 0 ? 1 : 0);
  if (delta != 0) {
    FolderAggregate d{};
    d.unreadable_dirs = 1;
    add_totals(l, s_, f_, d, delta);
  }
}

// Exact on-disk names first; then, among the children still unmatched on
// both sides, equal normalised names in order. So twins such as "Docs" and
// "docs" each keep their own entry, and none is matched twice.
void Relister::match_children() {
  const Layer& l = ctx_.layer;
  old_ = list_children(s_, l, f_);
  old_matched_.assign(old_.size(), 0);
  matches_.assign(listing_.entries.size(), Match{});

  std::unordered_map<std::string_view, uint32_t> by_name;
  by_name.reserve(old_.size());
  for (uint32_t i = 0; i < old_.size(); ++i) by_name.emplace(entry_disk_name(s_, l, old_[i]), i);
  size_t unmatched = 0;
  for (size_t k = 0; k < listing_.entries.size(); ++k) {
    const auto it = by_name.find(listing_.name(listing_.entries[k]));
    if (it == by_name.end() || old_matched_[it->second]) {
      ++unmatched;
      continue;
    }
    old_matched_[it->second] = 1;
    matches_[k] = Match{old_[it->second], true};
  }
  if (unmatched == 0) return;

  std::unordered_map<std::string_view, std::vector<uint32_t>> by_key;
  for (uint32_t i = 0; i < old_.size(); ++i) {
    if (!old_matched_[i]) by_key[entry_normalized_name(s_, l, old_[i])].push_back(i);
  }
  if (by_key.empty()) return;
  std::string key;
  NormalizeScratch scratch;
  for (size_t k = 0; k < listing_.entries.size(); ++k) {
    if (matches_[k].old != no_entry) continue;
    key.clear();
    normalize_name(listing_.name(listing_.entries[k]), key, scratch);
    const auto it = by_key.find(key);
    if (it == by_key.end()) continue;
    for (uint32_t i : it->second) {
      if (old_matched_[i]) continue;
      old_matched_[i] = 1;
      matches_[k] = Match{old_[i], false};
      break;
    }
  }
}

void Relister::run() {
  // A refused read is an answer: nobody who may not list the folder sees
  // anything in it, so it is left empty, as a collection leaves it, and is
  // listed again when its mode or owner changes. Any other failure says
  // nothing about what the folder holds: the children stay, and the folder
  // is listed again until a listing succeeds.
  if (!read() && status_ == FolderStatus::error) {
    ++ctx_.failed_relists;
    ctx_.relist_owed.emplace_back(rel());
    // Another folder at its name: the parent's listing tells which, should
    // no rename of this one come.
    if (swapped_) ctx_.relist_owed.emplace_back(ctx_.folder_rel(entry_parent(s_, ctx_.layer, f_)));
  }
  record_status(status_);
  match_children();
  for (size_t k = 0; k < listing_.entries.size(); ++k) merge(listing_.entries[k], matches_[k]);
  // The children a failed listing did not return stay, but for those a
  // rename took elsewhere.
  if (status_ == FolderStatus::error) {
    drop_renamed_away();
    return;
  }
  for (size_t i = 0; i < old_.size(); ++i) {
    if (!old_matched_[i] && is_present(s_, ctx_.layer, old_[i])) {
      remove_subtree(ctx_.layer, s_, old_[i], ctx_.tally);
    }
  }
}

// The rename was seen; the entry is at its new place (listed there, or
// unknown when that place cannot be read either), never here as well.
void Relister::drop_renamed_away() {
  if (node_ == BatchPaths::none) return;
  Layer& l = ctx_.layer;
  for (size_t i = 0; i < old_.size(); ++i) {
    if (old_matched_[i] || !is_present(s_, l, old_[i])) continue;
    const uint32_t node = child_node(entry_disk_name(s_, l, old_[i]));
    if (ctx_.marked(node, ApplyContext::renamed_from)) {
      remove_subtree(l, s_, old_[i], ctx_.tally);
    }
  }
}

void Relister::merge(const Listed& r, const Match& match) {
  Layer& l = ctx_.layer;
  const Match m = match.old != no_entry && is_present(s_, l, match.old) ? match : Match{};
  if (m.old != no_entry && m.exact) {
    const bool old_dir = entry_is_dir(s_, l, m.old);
    const EntryMetadata o = entry_metadata(s_, l, m.old);
    if (old_dir && r.is_dir) {
      const uint32_t node = child_node(listing_.name(r));
      const bool replaced =
          ctx_.marked(node, ApplyContext::renamed_to | ApplyContext::whole) ||
          identity(s_, l, m.old, r) == Identity::different;
      if (!replaced) {
        set_folder_meta(ctx_, m.old, r);
        // Unsearchable here, it cannot be opened (a collection finds it
        // refused and empty); refused before, it may open now.
        if (!r.examined || (status_ == FolderStatus::ok &&
                            (entry_flags(s_, l, m.old) & entry_read_denied) != 0)) {
          ctx_.relist_below.push_back(m.old);
        }
        return;
      }
      add_folder(r, Match{m.old, true});
      return;
    }
    if (!old_dir && !r.is_dir) {
      if (o.size == r.size && o.allocated == r.allocated && o.mtime == r.mtime &&
          o.attributes == r.attributes && o.file_id == r.file_id) {
        return;
      }
      remove_subtree(l, s_, m.old, ctx_.tally);
      add_file(r);
      return;
    }
  }
  // New, or in place of a child whose name differs in case or form, or
  // whose kind changed.
  if (r.is_dir) {
    add_folder(r, m);
    return;
  }
  if (m.old != no_entry) {
    remove_subtree(l, s_, m.old, ctx_.tally);
  }
  add_file(r);
}

void Relister::add_file(const Listed& r) {
  add_entry(ctx_.layer, f_, new_entry_of(listing_, r, display_), true, ctx_.tally);
  add_totals(ctx_.layer, s_, f_, file_contribution(r.size, r.allocated), +1);
}

std::optional<EntryId> Relister::carry_source(const Listed& r, const Match& m, uint32_t node) {
  const Layer& prev = ctx_.previous;
  // To be read whole: what the index holds is not all of it.
  if (ctx_.marked(node, ApplyContext::whole)) return std::nullopt;
  // In a folder that may not be searched: it cannot be opened, and holds
  // nothing for this user, whatever it held where it came from.
  if (!r.examined) return std::nullopt;
  std::optional<EntryId> c;
  if (const auto it = ctx_.rename_targets.find(node); it != ctx_.rename_targets.end()) {
    // A rename the watch paired; a different folder there now (the target
    // was replaced again since) is not it.
    if (identity(s_, prev, it->second, r) != Identity::different) c = it->second;
  } else if (m.old != no_entry && !m.exact) {
    // Renamed in letter case or form only: the same folder when nothing
    // says otherwise.
    if (entry_is_dir(s_, ctx_.layer, m.old) && identity(s_, ctx_.layer, m.old, r) != Identity::different) {
      c = m.old;
    }
  } else if (r.file_id != 0 && !ctx_.marked(node, ApplyContext::changed_inside)) {
    // Moved without a paired rename: only when inode and birth time both
    // agree, since a freed inode number is handed out again at once.
    if (const auto it = ctx_.file_id_moves.find(r.file_id);
        it != ctx_.file_id_moves.end() && identity(s_, prev, it->second, r) == Identity::same) {
      c = it->second;
    }
  }
  if (!c) return std::nullopt;
  const EntryId id = *c;
  if (is_layer_entry(id) ? added_index(id) >= prev.added.size() : to_index(id) >= s_.entry_count()) {
    return std::nullopt;  // added by this apply: nothing to copy from
  }
  if (!is_present(s_, prev, id) || !entry_is_dir(s_, prev, id)) return std::nullopt;
  // A dirty folder, or one above a dirty folder, changed inside: a copy
  // would carry stale children.
  if (ctx_.holds_dirty.contains(id)) return std::nullopt;
  return id;
}

void Relister::add_folder(const Listed& r, const Match& m) {
  Layer& l = ctx_.layer;
  const std::optional<EntryId> source = carry_source(r, m, child_node(listing_.name(r)));
  if (m.old != no_entry) {
    remove_subtree(l, s_, m.old, ctx_.tally);
  }

  NewEntry n = new_entry_of(listing_, r, display_);
  if (source) {
    const uint32_t first = static_cast<uint32_t>(l.added.size());
    n.flags = static_cast<uint8_t>(n.flags | (entry_flags(s_, ctx_.previous, *source) &
                                              (entry_read_denied | entry_read_failed)));
    const EntryId copy = add_entry(l, f_, n, false, ctx_.tally);
    copy_subtree(ctx_, *source, copy);
    ctx_.carried_nodes += l.added.size() - first;
    roll_up_added(l, s_, first, copy, f_);
    // Refused where it was (below a folder that could not be searched,
    // say), it may open here; failed there, it is read here.
    if ((status_ == FolderStatus::ok && (n.flags & entry_read_denied) != 0) || (n.flags & entry_read_failed) != 0) {
      ctx_.relist_below.push_back(copy);
    }
    return;
  }
  // Read from disk later, with every other new folder of the batch.
  ApplyContext::NewFolder& f = ctx_.new_folders.emplace_back();
  f.parent = f_;
  f.rel = child_rel(rel(), listing_.name(r));
  f.display = display_;
  if (!n.raw_name.empty()) f.raw = n.raw_name;
  f.entry = n;
  f.entry.name = {};
  f.entry.raw_name = {};
}

}  // namespace

std::string_view ApplyContext::folder_path(EntryId folder) {
  if (folder == path_of_) return path_;
  const EntryId parent = entry_parent(snapshot, layer, folder);
  if (parent != no_entry && parent == path_of_) {
    if (path_.back() != '/') path_.push_back('/');
    path_.append(entry_disk_name(snapshot, layer, folder));
  } else {
    path_names_.clear();
    size_t bytes = root_path.size();
    for (EntryId at = folder; entry_parent(snapshot, layer, at) != no_entry; at = entry_parent(snapshot, layer, at)) {
      path_names_.push_back(entry_disk_name(snapshot, layer, at));
      bytes += path_names_.back().size() + 1;
    }
    // Room for a few folders more below it, which extend it in place.
    path_.reserve(bytes + 4096);
    path_.assign(root_path);
    for (auto it = path_names_.rbegin(); it != path_names_.rend(); ++it) {
      if (path_.empty() || path_.back() != '/') path_.push_back('/');
      path_.append(*it);
    }
  }
  path_of_ = folder;
  return path_;
}

std::expected<platform::Fd, platform::ListFailure> ApplyContext::open_below_held(EntryId folder, bool place) {
  // A deep folder's path is long, and the kernel walks it a name at a
  // time: from the nearest held folder (its parent, when that was listed a
  // moment ago) it takes only the names between.
  if (!open.empty()) {
    size_t bytes = 0;
    for (EntryId at = folder, up = entry_parent(snapshot, layer, at); up != no_entry;
         at = up, up = entry_parent(snapshot, layer, up)) {
      bytes += entry_disk_name(snapshot, layer, at).size() + 1;
      const platform::Fd* held = open.find(up);
      if (held == nullptr) continue;
      // The names between, filled in from the end.
      std::string rest(bytes - 1, '/');
      size_t end = rest.size();
      for (EntryId n = folder; n != up; n = entry_parent(snapshot, layer, n)) {
        const std::string_view name = entry_disk_name(snapshot, layer, n);
        end -= name.size();
        rest.replace(end, name.size(), name);
        if (end > 0) --end;  // past its '/'
      }
      return place ? platform::open_folder_place_beneath(*held, rest) : platform::open_folder_beneath(*held, rest);
    }
  }
  const std::string_view path = folder_path(folder);
  return place ? platform::open_folder_place(path, false) : platform::open_folder(path, false);
}

std::string_view ApplyContext::folder_rel(EntryId folder) {
  const std::string_view path = folder_path(folder);
  if (path.size() <= root_path.size()) return {};
  return path.substr(root_path.size() + (root_path.ends_with('/') ? 0 : 1));
}

void relist_folder(ApplyContext& ctx, EntryId folder) {
  Relister(ctx, folder).run();
  // Depth first: a subfolder is read while its parent is still held open.
  while (!ctx.relist_below.empty()) {
    const EntryId below = ctx.relist_below.back();
    ctx.relist_below.pop_back();
    if (ctx.listed_nodes.contains(below) || !is_present(ctx.snapshot, ctx.layer, below) ||
        !entry_is_dir(ctx.snapshot, ctx.layer, below)) {
      continue;
    }
    Relister(ctx, below).run();
  }
}

bool refresh_folder_record(ApplyContext& ctx, EntryId folder) {
  const Snapshot& s = ctx.snapshot;
  Layer& l = ctx.layer;
  const EntryId parent = entry_parent(s, l, folder);
  if (parent == no_entry) return false;
  const std::string_view name = entry_disk_name(s, l, folder);
  // A folder that a rename put under this name is another folder.
  const auto known = ctx.folder_nodes.find(folder);
  const uint32_t node = known != ctx.folder_nodes.end()
                            ? known->second
                            : ctx.paths.child(ctx.paths.find(ctx.folder_rel(parent)), name);
  if (ctx.marked(node, ApplyContext::renamed_to)) return false;

  const auto start = Clock::now();
  const auto method =
      ctx.job.enumerate_by_path ? platform::ListMethod::by_path : platform::ListMethod::by_handle;
  // Looked at beneath its parent, which stays held: the folder itself is
  // most often listed next, and is then opened beneath it too.
  const auto got = [&]() -> std::expected<platform::ListedEntry, platform::ListFailure> {
    BudgetGuard guard = ctx.budget.acquire(ctx.job.budget_keys);
    const platform::Fd* dir = ctx.open.find(parent);
    if (dir == nullptr) {
      auto placed = parent == root_entry ? platform::open_folder_place(ctx.folder_path(parent), true)
                                         : ctx.open_below_held(parent, /*place=*/true);
      if (!placed) return std::unexpected(placed.error());
      ctx.open.keep(parent, std::move(*placed), /*listed=*/false);
      dir = ctx.open.find(parent);
    }
    return platform::stat_child(*dir, name, method);
  }();
  ctx.io_ms += relist_ms_since(start);
  // Gone, unreadable, no folder now, or a link or mount in its place: the
  // parent's listing sorts that out.
  if (!got || !got->is_dir || left_out(*got, ctx.job.skip_reparse_points)) return false;
  const Listed r = listed_of(*got);
  if (identity(s, l, folder, r) == Identity::different) return false;
  set_folder_meta(ctx, folder, r);
  return true;
}

void collect_new_folders(ApplyContext& ctx) {
  if (ctx.new_folders.empty()) return;
  std::vector<std::string> rels;
  std::vector<const platform::Fd*> parents;
  std::vector<uint64_t> file_ids;
  rels.reserve(ctx.new_folders.size());
  parents.reserve(ctx.new_folders.size());
  file_ids.reserve(ctx.new_folders.size());
  for (const ApplyContext::NewFolder& f : ctx.new_folders) {
    rels.push_back(f.rel);
    parents.push_back(ctx.open.find(f.parent));  // listed a moment ago, most often
    file_ids.push_back(f.entry.file_id);         // as that listing found it
  }
  const auto start = Clock::now();
  const CollectedVolume collected =
      collect_folders(ctx.root_path, rels, ctx.job, ctx.budget, parents, file_ids);
  ctx.io_ms += relist_ms_since(start);
  if (collected.cancelled) ctx.cancelled = true;
  if (collected.over_bound) {
    // Taken in, the part read would cost several times what a collection
    // of the whole volume holds per entry; the caller collects that instead.
    ctx.over_bound = true;
    ctx.new_folders.clear();
    return;
  }

  // The batches of each new folder's subtree, in walk order: a folder
  // belongs to the new folder its parent belongs to.
  constexpr uint32_t unowned = UINT32_MAX;
  std::vector<uint32_t> owner(std::max<size_t>(collected.folder_count, rels.size() + 1), unowned);
  for (uint32_t i = 0; i < rels.size(); ++i) owner[i + 1] = i;
  std::vector<std::vector<uint32_t>> batches_of(rels.size());
  for (uint32_t k = 0; k < collected.batches.size(); ++k) {
    const FolderBatch& b = collected.batches[k];
    if (b.folder_id >= owner.size() || owner[b.folder_id] == unowned) continue;
    const uint32_t o = owner[b.folder_id];
    batches_of[o].push_back(k);
    for (const CollectedEntry& e : b.entries) {
      if (e.is_dir && e.folder_id < owner.size()) owner[e.folder_id] = o;
    }
  }

  Layer& l = ctx.layer;
  std::vector<EntryId> failed;
  for (uint32_t i = 0; i < rels.size(); ++i) {
    ApplyContext::NewFolder& f = ctx.new_folders[i];
    // Listed in depth order, no later listing removes a folder listed before.
    if (!is_present(ctx.snapshot, l, f.parent)) continue;
    f.entry.name = f.display;
    f.entry.raw_name = f.raw;
    const uint32_t first = static_cast<uint32_t>(l.added.size());
    const EntryId top = add_entry(l, f.parent, f.entry, false, ctx.tally);
    import_collected(ctx, collected, batches_of[i], i + 1, top, failed);
    ++ctx.new_subtrees;
    roll_up_added(l, ctx.snapshot, first, top, f.parent);
  }
  ctx.new_folders.clear();
  // A folder of a new subtree whose read failed holds what the read got
  // before it broke off, as one whose listing failed: it is listed again,
  // and while it is due the folders above it are collected, never carried.
  for (const EntryId x : failed) {
    ++ctx.failed_relists;
    ctx.relist_owed.push_back(entry_disk_rel_path(ctx.snapshot, l, x));
  }
}

void refresh_links(ApplyContext& ctx) {
  const Snapshot& s = ctx.snapshot;
  Layer& l = ctx.layer;
  std::vector<uint64_t> ids = std::move(ctx.tally.removed_file_ids);
  ctx.tally.removed_file_ids.clear();
  for (const uint32_t index : ctx.tally.link_candidates) ids.push_back(l.added[index].file_id);
  std::erase(ids, uint64_t{0});
  if (ids.empty()) return;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  // Files appended by this call were read from disk just now (the link
  // candidates), but for copies of a carried folder's files, which hold
  // what the previous state knew.
  const size_t fresh_from = ctx.previous.added.size();
  std::vector<uint8_t> read_now(l.added.size() - fresh_from, 0);
  for (const uint32_t index : ctx.tally.link_candidates) read_now[index - fresh_from] = 1;

  // Per file id, every present name of it. Names that this call has just
  // read and that agree need no look; otherwise every name is looked at
  // again: names read at different moments (one before a write through
  // the file, one after) disagree, and the write's own event then finds
  // the name written up to date, so nothing else would read the other.
  struct Group {
    size_t first, count;
  };
  std::vector<EntryId> names;
  std::vector<Group> groups;
  const auto fids = s.fid_index();
  for (const uint64_t id : ids) {
    const size_t first = names.size();
    bool all_fresh = true;
    auto at = std::lower_bound(fids.begin(), fids.end(), id,
                               [](const FidEntry& f, uint64_t v) { return f.file_id < v; });
    for (; at != fids.end() && at->file_id == id; ++at) {
      if (l.is_removed(at->entry)) continue;
      names.push_back(at->entry);
      all_fresh = false;
    }
    const AddedEntry* first_fresh = nullptr;
    bool agree = true;
    if (const auto it = l.links.find(id); it != l.links.end()) {
      for (const uint32_t index : it->second) {
        const AddedEntry& a = l.added[index];
        if (!a.alive) continue;
        names.push_back(layer_entry(index));
        if (index < fresh_from || !read_now[index - fresh_from]) {
          all_fresh = false;
        } else if (first_fresh == nullptr) {
          first_fresh = &a;
        } else if (a.size != first_fresh->size || a.allocated != first_fresh->allocated ||
                   a.mtime != first_fresh->mtime) {
          agree = false;
        }
      }
    }
    if (all_fresh && agree) {
      names.resize(first);
      continue;
    }
    groups.push_back({first, names.size() - first});
  }

  const auto method =
      ctx.job.enumerate_by_path ? platform::ListMethod::by_path : platform::ListMethod::by_handle;
  std::vector<std::optional<platform::ListedEntry>> got;
  for (const Group& g : groups) {
    // Looked at until every name that is a file there shows one record (a
    // write between two looks shows as two), a few rounds at most.
    bool agree = false;
    for (int round = 0; round < 3 && !agree; ++round) {
      got.assign(g.count, std::nullopt);
      const platform::ListedEntry* seen = nullptr;
      agree = true;
      for (size_t k = 0; k < g.count; ++k) {
        const EntryId x = names[g.first + k];
        if (!is_present(s, l, x)) continue;
        const EntryId parent = entry_parent(s, l, x);
        const auto start = Clock::now();
        {
          BudgetGuard guard = ctx.budget.acquire(ctx.job.budget_keys);
          const std::string_view folder = ctx.folder_path(parent);
          const std::string_view name = entry_disk_name(s, l, x);
          if (ctx.job.name_look_hook) ctx.job.name_look_hook->looking_at(folder, name);
          auto r = platform::stat_child(folder, name, method);
          if (r) got[k] = *r;
        }
        ctx.io_ms += relist_ms_since(start);
        if (!got[k] || got[k]->is_dir || left_out(*got[k], ctx.job.skip_reparse_points)) continue;
        if (seen == nullptr) {
          seen = &*got[k];
        } else if (got[k]->size_bytes != seen->size_bytes ||
                   got[k]->allocated_bytes != seen->allocated_bytes ||
                   got[k]->mtime_filetime != seen->mtime_filetime) {
          agree = false;
        }
      }
    }
    if (!agree) {
      // Written to the whole time it was looked at: each name keeps what
      // its own look saw, and the last write's event finds the name written
      // up to date, so nothing else would look at the others again. Their
      // folders are owed a listing, which looks again once the writes have
      // stopped.
      std::vector<EntryId> folders;
      for (size_t k = 0; k < g.count; ++k) {
        const EntryId x = names[g.first + k];
        if (!is_present(s, l, x)) continue;
        const EntryId parent = entry_parent(s, l, x);
        if (std::find(folders.begin(), folders.end(), parent) != folders.end()) continue;
        folders.push_back(parent);
        ctx.relist_owed.push_back(entry_disk_rel_path(s, l, parent));
      }
    }
    for (size_t k = 0; k < g.count; ++k) {
      const EntryId x = names[g.first + k];
      // A listing of its folder below may have replaced it already.
      if (!is_present(s, l, x)) continue;
      const EntryId parent = entry_parent(s, l, x);
      if (!got[k] || got[k]->is_dir || left_out(*got[k], ctx.job.skip_reparse_points)) {
        relist_folder(ctx, parent);  // gone, or something else now
        continue;
      }
      const Listed r = listed_of(*got[k]);
      const EntryMetadata o = entry_metadata(s, l, x);
      if (o.size == r.size && o.allocated == r.allocated && o.mtime == r.mtime &&
          o.attributes == r.attributes && o.file_id == r.file_id) {
        continue;
      }
      // Copies: the names are views into the layer, which the edits grow.
      const std::string name(entry_disk_name(s, l, x));
      const std::string display(entry_name(s, l, x));
      const uint8_t lossy = entry_flags(s, l, x) & entry_lossy_name;
      remove_subtree(l, s, x, ctx.tally);
      NewEntry n;
      n.name = display;
      if (lossy) n.raw_name = name;
      n.flags = lossy;
      n.size = r.size;
      n.allocated = r.allocated;
      n.mtime = r.mtime;
      n.file_id = r.file_id;
      n.attributes = r.attributes;
      add_entry(l, parent, n, true, ctx.tally);
      add_totals(l, s, parent, file_contribution(r.size, r.allocated), +1);
    }
  }
}

}  // namespace vorna::engine
