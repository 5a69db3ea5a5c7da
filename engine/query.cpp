/*
 * Answers queries over several volumes, each a base Snapshot overlaid by a Layer of added, removed
 * and changed entries. build_query_view sorts the volumes by root and gives every entry a global
 * id, which entry_of and global_id map back and forth. A scope resolves to a folder of one volume,
 * plus a half-open rank range when that folder is a base one. Each volume's VolumePlan computes
 * path keys for added entries once and caches, per sort key and direction, the layer entries and
 * changed base entries in order; a VolumeCursor walks that list beside the snapshot's own sort
 * order.
 */
#include "engine/query.h"

#include <algorithm>
#include <stdexcept>

#include "base/path.h"
#include "base/utf8.h"

namespace vorna::engine {
namespace {

[[noreturn]] void fault(const char* what) { throw std::logic_error(what); }

constexpr uint8_t unreadable_flags = entry_read_denied | entry_read_failed;
constexpr uint64_t filetime_unix_epoch = 116444736000000000ULL;  // 1970-01-01 in 100-ns units since 1601

int three_way(uint64_t a, uint64_t b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }

// Collapses compare's result to -1, 0 or 1 so callers can simply negate it for descending order.
int compare_bytes(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);  // unsigned bytes, a prefix first
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

unsigned char ascii_lower(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Counts parents up to the root: the root gives 0, a child of the root gives 1.
uint32_t ancestor_count(const Snapshot& s, const Layer& l, EntryId e) {
  uint32_t n = 0;
  for (EntryId p = entry_parent(s, l, e); p != no_entry; p = entry_parent(s, l, p)) ++n;
  return n;
}

// Where every added entry sits in the volume's path order (see VolumePlan).
std::vector<uint64_t> compute_path_keys(const Snapshot& s, const Layer& l) {
  // Dead added entries, and added ones under a removed base folder or a dead added folder, keep
  // unknown_u64.
  std::vector<uint64_t> keys(l.added.size(), unknown_u64);
  if (l.added.empty()) return keys;
  auto name_of = [&](uint32_t index) {
    const AddedEntry& a = l.added[index];
    return std::string_view(l.normalized_names).substr(a.key_offset, a.key_len);
  };
  auto by_name = [&](uint32_t a, uint32_t b) { return name_of(a) < name_of(b); };

  struct InsertionGroup {
    uint64_t depth;     // ancestors of the parent folder
    uint32_t position;  // the walk position the group is inserted before
    std::vector<uint32_t> entries;  // added indexes, by normalised name
  };
  std::vector<InsertionGroup> groups;
  for (const auto& [folder, list] : l.children) {
    // Added folders are skipped here: their own children are reached by the walk below, starting
    // from the added folder.
    if (is_layer_entry(folder) || l.is_removed(folder)) continue;
    const std::vector<EntryId> base_children = s.children(folder);
    const uint64_t depth = ancestor_count(s, l, folder);
    std::vector<std::pair<uint32_t, uint32_t>> placed;  // (position, added index)
    for (uint32_t index : list) {
      if (!l.added[index].alive) continue;
      const std::string_view name = name_of(index);
      // partition_point needs the base children sorted by key; it finds the first one not below
      // the new name.
      const auto before = std::partition_point(
          base_children.begin(), base_children.end(),
          [&](EntryId c) { return s.key(c) < name; });
      const auto c = static_cast<size_t>(before - base_children.begin());
      // The added entry goes where the previous base sibling's subtree ends, or right after the
      // folder when no sibling sorts before it. Example: folder at rank 10 with children "a" (rank
      // 11, subtree ends 14) and "c" (rank 14); a new "b" gets position 14, a new "0" gets 11.
      const uint32_t position =
          c > 0 ? s.subtree_end[to_index(base_children[c - 1])] : s.rank[to_index(folder)] + 1;
      placed.emplace_back(position, index);
    }
    // Names that land in the same gap form one group and are then sorted by name among themselves.
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < placed.size();) {
      InsertionGroup g{depth, placed[i].first, {}};
      for (; i < placed.size() && placed[i].first == g.position; ++i) g.entries.push_back(placed[i].second);
      std::stable_sort(g.entries.begin(), g.entries.end(), by_name);
      groups.push_back(std::move(g));
    }
  }
  // At one position, deeper folders first: their subtrees end there inside
  // their ancestors' subtrees.
  std::stable_sort(groups.begin(), groups.end(), [](const InsertionGroup& a, const InsertionGroup& b) {
    return a.position != b.position ? a.position < b.position : a.depth > b.depth;
  });

  // Each key holds the position in its high 32 bits and a counter in its low 32, reset only when
  // the position changes, so entries sharing a gap keep walk order. Children are pushed in reverse
  // name order so the smallest pops first, giving pre-order with siblings by name.
  uint32_t running = 0;
  std::optional<uint32_t> previous;
  std::vector<uint32_t> stack;
  for (const InsertionGroup& g : groups) {
    // Groups at the same position continue one counter, so a deeper folder's entries number before
    // its ancestors' entries in that gap.
    if (previous != g.position) running = 0;
    previous = g.position;
    for (auto it = g.entries.rbegin(); it != g.entries.rend(); ++it) stack.push_back(*it);
    while (!stack.empty()) {
      const uint32_t index = stack.back();
      stack.pop_back();
      keys[index] = uint64_t{g.position} << 32 | running++;
      const auto kids = l.children.find(layer_entry(index));
      if (kids == l.children.end()) continue;
      std::vector<uint32_t> alive;
      for (uint32_t k : kids->second) {
        if (l.added[k].alive) alive.push_back(k);
      }
      std::stable_sort(alive.begin(), alive.end(), by_name);
      for (auto k = alive.rbegin(); k != alive.rend(); ++k) stack.push_back(*k);
    }
  }
  return keys;
}

uint64_t path_key_of(const Snapshot& s, const std::vector<uint64_t>& keys, EntryId e) {
  if (is_layer_entry(e)) return keys[added_index(e)];
  return base_path_key(s.rank[to_index(e)]);
}

}  // namespace

// ---- Sizes, paths, descriptions ----

std::string_view size_state_text(SizeState state) noexcept {
  switch (state) {
    case SizeState::known:
      return "known";
    case SizeState::partial:
      return "partial";
    case SizeState::unknown:
      break;
  }
  return "unknown";
}

EntrySize entry_size(const Snapshot& s, const Layer& l, EntryId e) {
  if (entry_is_dir(s, l, e)) {
    const FolderAggregate t = folder_aggregate(s, l, e);
    // If every file's size is unknown, the folder's size is unknown: 3 files with 3 unknown give
    // unknown, while 3 files with 1 unknown give t.size marked partial.
    if (t.files > 0 && t.size_unknown_files == t.files) return {0, SizeState::unknown};
    // An empty folder that could not be read is unknown rather than a known 0.
    if (t.files == 0 && t.size == 0 && (entry_flags(s, l, e) & unreadable_flags) != 0)
      return {0, SizeState::unknown};
    const bool partial = t.size_unknown_files > 0 || t.unreadable_dirs > 0;
    return {t.size, partial ? SizeState::partial : SizeState::known};
  }
  const EntryMetadata m = entry_metadata(s, l, e);
  if (m.size == unknown_u64) return {0, SizeState::unknown};
  return {m.size, SizeState::known};
}

std::string entry_path(const Snapshot& s, const Layer& l, EntryId e) {
  const std::string rel = entry_rel_path(s, l, e, PathStyle::posix);
  // The root's relative path is empty, so its path is the volume root exactly as stored.
  if (rel.empty()) return s.root;
  return join_path(s.root, rel);
}

std::optional<int64_t> filetime_to_unix_ms(uint64_t filetime) noexcept {
  // Both 0 and unknown_u64 mean no time. Example: filetime_unix_epoch + 25000 gives 2 ms, and
  // filetime_unix_epoch - 25000 gives -2 ms, not -3.
  if (filetime == 0 || filetime == unknown_u64) return std::nullopt;
  // Wrapping subtraction read as signed: times before 1970 come out negative.
  const auto since_1970 = static_cast<int64_t>(filetime - filetime_unix_epoch);
  return since_1970 / 10000;  // C++ division truncates toward zero
}

// ---- Duplicate-groups cell ----

const DuplicateGroups& DuplicateGroupsCell::get_or_compute(
    const std::function<DuplicateGroups()>& compute) const {
  // Only one caller runs compute while concurrent callers wait; if compute throws, the flag stays
  // unset and a later caller runs it again.
  std::call_once(once_, [&] {
    groups_ = compute();
    // This release store pairs with the acquire load in get(), so a reader that sees ready_ also
    // sees the stored groups.
    ready_.store(true, std::memory_order_release);
  });
  return groups_;
}

const DuplicateGroups* DuplicateGroupsCell::get() const noexcept {
  // Never blocks: returns null until some get_or_compute has finished.
  return ready_.load(std::memory_order_acquire) ? &groups_ : nullptr;
}

// ---- The view ----

QueryView::QueryView(size_t volume_count) : plan_slots_(std::make_unique<PlanSlot[]>(volume_count)) {}

VolumeEntry QueryView::entry_of(uint32_t g) const {
  if (views.empty() || g >= id_count || g < starts.front()) fault("QueryView::entry_of: no such global id");
  // starts is ascending, so upper_bound minus one is the last volume starting at or before g.
  // Example: volume 0 with 5 snapshot entries and 2 added has start 0 and base end 4, and the next
  // volume starts at 6; g = 3 maps to EntryId{4}, and g = 5 to layer entry 1.
  const auto i = static_cast<uint32_t>(std::upper_bound(starts.begin(), starts.end(), g) - starts.begin() - 1);
  // Snapshot index 0 is the volume root, which gets no global id, hence the +1 here and the -1 in
  // global_id.
  if (g < base_ends[i]) return {i, EntryId{g - starts[i] + 1}};
  return {i, layer_entry(g - base_ends[i])};
}

uint32_t QueryView::global_id(uint32_t volume, EntryId e) const {
  if (volume >= views.size()) fault("QueryView::global_id: no such volume");
  if (is_layer_entry(e)) {
    const uint32_t k = added_index(e);
    if (k >= views[volume].layer->added.size()) fault("QueryView::global_id: no such layer entry");
    return base_ends[volume] + k;
  }
  const uint32_t b = to_index(e);
  if (b == 0 || b >= views[volume].snapshot->entry_count()) fault("QueryView::global_id: no such base entry");
  return starts[volume] + b - 1;
}

// Compares ASCII-lowercased bytes first, then puts the shorter root first, then compares exact
// bytes: "/a" precedes "/B", and "/Home" precedes "/home" only because 'H' is below 'h'.
bool volume_order_less(std::string_view a, std::string_view b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = ascii_lower(static_cast<unsigned char>(a[i]));
    const unsigned char y = ascii_lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // equal but for ASCII case: two folders on Linux, kept apart by their bytes
}

std::shared_ptr<const QueryView> build_query_view(const PublishedState& state) {
  auto view = std::make_shared<QueryView>(state.views.size());
  view->views = state.views;
  std::stable_sort(view->views.begin(), view->views.end(), [](const VolumeView& a, const VolumeView& b) {
    return volume_order_less(a.snapshot->root, b.snapshot->root);
  });
  // t spans the ids, including slots of dead added entries; c is the count published as
  // entries_total.
  uint64_t t = 0, c = 0;
  view->starts.reserve(view->views.size());
  view->base_ends.reserve(view->views.size());
  for (const VolumeView& v : view->views) {
    const uint64_t n = v.snapshot->entry_count();
    // Every snapshot must hold at least its root, or n - 1 below would wrap.
    if (n == 0) fault("build_query_view: a snapshot without its root");
    view->starts.push_back(static_cast<uint32_t>(t));
    view->base_ends.push_back(static_cast<uint32_t>(t + n - 1));
    c += n - 1 + v.layer->live_added - v.layer->dead_count;
    t += n - 1 + v.layer->added.size();
    // Faulting as soon as the running total passes uint32_t keeps a view with truncated starts or
    // ends from ever being returned.
    if (t > UINT32_MAX) fault("build_query_view: more entries than a global id can name");
  }
  view->generation = state.generation;
  view->entries_total = c;
  view->id_count = static_cast<uint32_t>(t);
  return view;
}

EntryDescription describe_entry(const QueryView& view, uint32_t global_id) {
  const VolumeEntry at = view.entry_of(global_id);
  const Snapshot& s = view.snapshot(at.volume);
  const Layer& l = view.layer(at.volume);
  // The root has no parent, so both its location and its path are the volume root.
  EntryId parent = entry_parent(s, l, at.entry);
  if (parent == no_entry) parent = root_entry;
  const EntrySize size = entry_size(s, l, at.entry);
  EntryDescription d;
  d.id = global_id;
  d.name = entry_name(s, l, at.entry);
  d.location = entry_path(s, l, parent);
  d.path = entry_path(s, l, at.entry);
  d.is_dir = entry_is_dir(s, l, at.entry);
  d.size = size.size;
  d.size_state = size.state;
  d.mtime_ms = filetime_to_unix_ms(entry_metadata(s, l, at.entry).mtime);
  d.volume = s.root;
  return d;
}

EntrySize global_entry_size(const QueryView& view, uint32_t global_id) {
  const VolumeEntry at = view.entry_of(global_id);
  return entry_size(view.snapshot(at.volume), view.layer(at.volume), at.entry);
}

// ---- Scopes ----

std::expected<ResolvedScope, std::string> resolve_path(const QueryView& view,
                                                        std::optional<std::string_view> text) {
  // No scope text, or only white space, means every volume.
  if (!text) return ResolvedScope::all();
  const std::string_view scope = trim_white_space(*text);
  if (scope.empty()) return ResolvedScope::all();

  // Mounts nest on Linux: the longest root that holds the path at a
  // separator boundary owns it ("/home/a" is on "/home/", not "/"). The
  // rest is cut where that root's bytes end, so never inside a character.
  std::optional<uint32_t> volume;
  size_t best = 0;
  for (uint32_t i = 0; i < view.volume_count(); ++i) {
    const std::string_view root = view.snapshot(i).root;
    const std::string_view r = strip_trailing_separators(root);
    // Only a strictly longer root replaces the one found, so among roots of equal length the first
    // in volume order keeps the path. Example: for "/home/a" with roots "/" and "/home/", "/home/"
    // wins and the lookup gets the text after its stripped root.
    if (path_within(scope, root) && (!volume || r.size() > best)) {
      volume = i;
      best = r.size();
    }
  }
  // The error carries the trimmed scope text, as does a failed lookup below.
  if (!volume) return std::unexpected(std::string(scope));

  const Snapshot& s = view.snapshot(*volume);
  const Layer& l = view.layer(*volume);
  const std::optional<EntryId> found = lookup_path(s, l, scope.substr(best), PathStyle::posix);
  if (!found) return std::unexpected(std::string(scope));
  if (!entry_is_dir(s, l, *found)) return std::unexpected("폴더가 아님: " + std::string(scope));

  ResolvedScope r;
  r.kind = ResolvedScope::Kind::Folder;
  r.volume = *volume;
  r.folder = *found;
  // A base folder's descendants are exactly the ranks from rank + 1 up to, not including,
  // subtree_end; an added folder gets no range, and is_under walks parents instead.
  if (!is_layer_entry(*found)) {
    r.start = s.rank[to_index(*found)] + 1;
    r.end = s.subtree_end[to_index(*found)];
  }
  return r;
}

bool is_under(const QueryView& view, uint32_t volume, EntryId layer_entry_id, const ResolvedScope& scope) {
  if (scope.is_all()) return true;
  if (scope.volume != volume) return false;
  const Snapshot& s = view.snapshot(volume);
  const Layer& l = view.layer(volume);
  for (EntryId at = entry_parent(s, l, layer_entry_id); at != no_entry; at = entry_parent(s, l, at)) {
    if (at == scope.folder) return true;
    if (!is_layer_entry(at)) {
      // Only base ancestors from here up: a layer folder is none of them,
      // and a base folder's subtree is its rank range.
      if (is_layer_entry(scope.folder)) return false;
      const uint32_t rank = s.rank[to_index(at)];
      // Reaching a base ancestor decides at once: the entry is in scope exactly when that
      // ancestor's rank falls in the scope's range.
      return rank >= scope.start && rank < scope.end;
    }
  }
  return false;
}

bool in_scope(const QueryView& view, uint32_t volume, EntryId entry, const ResolvedScope& scope) {
  if (scope.is_all()) return true;
  if (scope.volume != volume) return false;
  // Base entries test their own rank; added ones walk up to their nearest base ancestor.
  if (is_layer_entry(entry)) return is_under(view, volume, entry, scope);
  const uint32_t rank = view.snapshot(volume).rank[to_index(entry)];
  return rank >= scope.start && rank < scope.end;
}

// ---- Entry order and plans ----

std::vector<EntryId> changed_base_entries(const QueryView& view, uint32_t volume, SortKey key) {
  const Layer& l = view.layer(volume);
  std::vector<EntryId> out;
  // Base entries whose size or metadata the layer overrides are collected here so they are sorted
  // with the layer entries, and the cursor skips them in the snapshot's order; other keys collect
  // none. The root and removed entries are never collected.
  if (key == SortKey::Size) {
    for (const auto& [id, delta] : l.size_deltas) {
      if (!is_layer_entry(id) && id != root_entry && !l.is_removed(id)) out.push_back(id);
    }
  } else if (key == SortKey::Mtime) {
    for (const auto& [id, meta] : l.meta_overrides) {
      if (id != root_entry && !l.is_removed(id)) out.push_back(id);
    }
  }
  return out;
}

int compare_entries(const QueryView& view, SortKey key, bool descending, const Candidate& a,
                    const Candidate& b) {
  // t orders by volume, then path key; it decides Path sorts outright and breaks every other tie.
  int t = three_way(a.volume, b.volume);
  if (t == 0) t = three_way(a.path_key, b.path_key);
  int c = 0;
  switch (key) {
    case SortKey::Path:
      return descending ? -t : t;
    case SortKey::Name:
      c = compare_bytes(entry_normalized_name(view.snapshot(a.volume), view.layer(a.volume), a.entry),
                        entry_normalized_name(view.snapshot(b.volume), view.layer(b.volume), b.entry));
      break;
    case SortKey::Size: {
      const EntrySize x = entry_size(view.snapshot(a.volume), view.layer(a.volume), a.entry);
      const EntrySize y = entry_size(view.snapshot(b.volume), view.layer(b.volume), b.entry);
      const bool xu = x.state == SizeState::unknown, yu = y.state == SizeState::unknown;
      if (xu != yu) return xu ? 1 : -1;  // unknown last in both directions
      if (!xu) c = three_way(x.size, y.size);
      break;
    }
    case SortKey::Mtime: {
      const uint64_t x = entry_metadata(view.snapshot(a.volume), view.layer(a.volume), a.entry).mtime;
      const uint64_t y = entry_metadata(view.snapshot(b.volume), view.layer(b.volume), b.entry).mtime;
      // A zero or unknown_u64 time counts as unknown and goes last in both directions, like
      // unknown sizes.
      const bool xu = x == 0 || x == unknown_u64, yu = y == 0 || y == unknown_u64;
      if (xu != yu) return xu ? 1 : -1;
      if (!xu) c = three_way(x, y);
      break;
    }
  }
  if (c != 0) return descending ? -c : c;
  // Ties are not reversed: equal sizes or times keep ascending path order even when descending.
  return t;
}

std::pair<std::shared_ptr<const LayerOrder>, std::shared_ptr<VolumePlan>> QueryView::volume_plan(
    uint32_t volume, SortKey key, bool descending) const {
  if (volume >= views.size()) fault("QueryView::volume_plan: no such volume");
  const Snapshot& s = snapshot(volume);
  const Layer& l = layer(volume);
  std::shared_ptr<VolumePlan> plan;
  {
    PlanSlot& slot = plan_slots_[volume];
    std::lock_guard lock(slot.mu);
    if (!slot.plan) {
      auto fresh = std::make_shared<VolumePlan>();
      fresh->path_keys = compute_path_keys(s, l);
      slot.plan = std::move(fresh);
    }
    plan = slot.plan;
  }
  {
    std::lock_guard lock(plan->mu);
    const auto it = plan->layer_orders.find({key, descending});
    if (it != plan->layer_orders.end()) return {it->second, plan};
  }
  // path_keys never change once the plan is in its slot, so the sort reads
  // them without the plan's lock.
  LayerOrder order;
  // The order holds every alive added entry plus each changed base entry.
  order.reserve(l.live_added);
  for (uint32_t i = 0; i < l.added.size(); ++i) {
    if (l.added[i].alive) order.push_back(layer_entry(i));
  }
  const std::vector<EntryId> changed = changed_base_entries(*this, volume, key);
  order.insert(order.end(), changed.begin(), changed.end());
  std::stable_sort(order.begin(), order.end(), [&](EntryId a, EntryId b) {
    return compare_entries(*this, key, descending, {volume, a, path_key_of(s, plan->path_keys, a)},
                           {volume, b, path_key_of(s, plan->path_keys, b)}) < 0;
  });
  // Two callers who miss the cache together both sort the same input; the later store replaces the
  // earlier, and each caller returns the order it built.
  auto shared = std::make_shared<const LayerOrder>(std::move(order));
  std::lock_guard lock(plan->mu);
  plan->layer_orders[{key, descending}] = shared;
  return {shared, plan};
}

// ---- Cursor ----

VolumeCursor::VolumeCursor(const QueryView& view, uint32_t volume, SortKey key, bool descending)
    : snapshot_(&view.snapshot(volume)), layer_(&view.layer(volume)), volume_(volume) {
  // Holding the plan keeps path_keys alive for as long as the cursor lives.
  auto [order, plan] = view.volume_plan(volume, key, descending);
  layer_order_ = std::move(order);
  plan_ = std::move(plan);
  // changed_ lists base entries already placed in the layer order, so base_candidate must skip
  // them.
  for (EntryId e : changed_base_entries(view, volume, key)) changed_.insert(to_index(e));
  base_order_ = sort_order(*snapshot_, key, descending);
}

uint64_t VolumeCursor::path_key(EntryId e) const noexcept {
  return path_key_of(*snapshot_, plan_->path_keys, e);
}

// Skips base entries the layer removed or changed and stops at the next one; base_pos_ moves past
// a returned candidate only in take, so repeated calls return the same one.
std::optional<Candidate> VolumeCursor::base_candidate() {
  const SortOrder& order = *base_order_;
  while (base_pos_ < order.size()) {
    const EntryId e = order[base_pos_];
    if (!layer_->is_removed(e) && (changed_.empty() || !changed_.contains(to_index(e))))
      return Candidate{volume_, e, base_path_key(snapshot_->rank[to_index(e)]), false};
    ++base_pos_;
  }
  return std::nullopt;
}

std::optional<Candidate> VolumeCursor::layer_candidate() const {
  if (layer_pos_ >= layer_order_->size()) return std::nullopt;
  const EntryId e = (*layer_order_)[layer_pos_];
  return Candidate{volume_, e, path_key(e), true};
}

// Advances the stream the chosen candidate came from; comparing the two candidates is left to the
// caller.
void VolumeCursor::take(const Candidate& c) noexcept {
  if (c.from_layer) {
    ++layer_pos_;
  } else {
    ++base_pos_;
  }
}

}  // namespace vorna::engine
