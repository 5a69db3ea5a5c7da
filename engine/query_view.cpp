/*
 * Numbers every entry of every published volume with one dense uint32 global id and caches what
 * queries compute lazily per view. build_query_view sorts the volumes into volume order and lays
 * out per-volume id ranges in starts and base_ends, which entry_of and global_id translate in both
 * directions. describe_entry and global_entry_size both go through entry_of. volume_plan builds a
 * volume's path keys once under its slot lock, then caches one LayerOrder per (key, descending)
 * under the plan's own lock. DuplicateGroupsCell fills its value once through call_once and
 * publishes readiness with an atomic flag.
 */
#include "engine/query_view.h"

#include <algorithm>
#include <stdexcept>

namespace vorna::engine {
namespace {

[[noreturn]] void view_fault(const char* what) { throw std::logic_error(what); }

unsigned char ascii_lower(unsigned char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

}  // namespace

// ---- Duplicate-groups cell ----

const DuplicateGroups& DuplicateGroupsCell::get_or_compute(
    const std::function<DuplicateGroups()>& compute) const {
  // If compute throws, call_once leaves once_ unmarked and ready_ stays false, so the next caller
  // runs compute again.
  std::call_once(once_, [&] {
    groups_ = compute();
    // The release store after groups_ is assigned pairs with the acquire in get(), so a reader
    // that sees true also sees the complete groups.
    ready_.store(true, std::memory_order_release);
  });
  return groups_;
}

const DuplicateGroups* DuplicateGroupsCell::get() const noexcept {
  return ready_.load(std::memory_order_acquire) ? &groups_ : nullptr;
}

// ---- The view ----

QueryView::QueryView(size_t volume_count) : plan_slots_(std::make_unique<PlanSlot[]>(volume_count)) {}

VolumeEntry QueryView::entry_of(uint32_t g) const {
  if (views.empty() || g >= id_count || g < starts.front()) view_fault("QueryView::entry_of: no such global id");
  // upper_bound finds the first start above g, and the entry before it is the volume whose range
  // holds g.
  const auto i = static_cast<uint32_t>(std::upper_bound(starts.begin(), starts.end(), g) - starts.begin() - 1);
  // Example: a volume starting at 0 with 5 snapshot entries (root plus 4) and 2 added has
  // base_ends 4; ids 0..3 map to entries 1..4, skipping the root, and ids 4 and 5 map to layer
  // entries 0 and 1.
  if (g < base_ends[i]) return {i, EntryId{g - starts[i] + 1}};
  return {i, layer_entry(g - base_ends[i])};
}

uint32_t QueryView::global_id(uint32_t volume, EntryId e) const {
  if (volume >= views.size()) view_fault("QueryView::global_id: no such volume");
  if (is_layer_entry(e)) {
    const uint32_t k = added_index(e);
    if (k >= views[volume].layer->added.size()) view_fault("QueryView::global_id: no such layer entry");
    return base_ends[volume] + k;
  }
  const uint32_t b = to_index(e);
  // Index 0 is the root, which has no global id; base index b maps to starts + b - 1.
  if (b == 0 || b >= views[volume].snapshot->entry_count()) view_fault("QueryView::global_id: no such base entry");
  return starts[volume] + b - 1;
}

bool volume_order_less(std::string_view a, std::string_view b) noexcept {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = ascii_lower(static_cast<unsigned char>(a[i]));
    const unsigned char y = ascii_lower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  // Example: "/data" sorts before "/data2" by length, while "/Data" against "/data" is decided by
  // the exact bytes, 'D' before 'd'.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;  // equal but for ASCII case: two folders on Linux, kept apart by their bytes
}

std::shared_ptr<const QueryView> build_query_view(const PublishedState& state) {
  auto view = std::make_shared<QueryView>(state.views.size());
  view->views = state.views;
  std::stable_sort(view->views.begin(), view->views.end(), [](const VolumeView& a, const VolumeView& b) {
    return volume_order_less(a.snapshot->root, b.snapshot->root);
  });
  uint64_t t = 0, c = 0;
  view->starts.reserve(view->views.size());
  view->base_ends.reserve(view->views.size());
  for (const VolumeView& v : view->views) {
    const uint64_t n = v.snapshot->entry_count();
    // Each snapshot must hold its root, or n - 1 would wrap.
    if (n == 0) view_fault("build_query_view: a snapshot without its root");
    view->starts.push_back(static_cast<uint32_t>(t));
    view->base_ends.push_back(static_cast<uint32_t>(t + n - 1));
    // c counts live entries: base entries except the root, plus the layer's live_added less its
    // dead_count.
    c += n - 1 + v.layer->live_added - v.layer->dead_count;
    // t reserves an id for every added slot, alive or dead, so a layer entry's id is base_ends
    // plus its added index.
    t += n - 1 + v.layer->added.size();
    // t is 64-bit, so the total can be checked before it is narrowed to uint32.
    if (t > UINT32_MAX) view_fault("build_query_view: more entries than a global id can name");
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
  EntryId parent = entry_parent(s, l, at.entry);
  // A missing parent falls back to the root, so location is still a path.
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
  // Metadata holds FILETIME values, while rows carry Unix milliseconds.
  d.mtime_ms = filetime_to_unix_ms(entry_metadata(s, l, at.entry).mtime);
  d.volume = s.root;
  return d;
}

EntrySize global_entry_size(const QueryView& view, uint32_t global_id) {
  const VolumeEntry at = view.entry_of(global_id);
  return entry_size(view.snapshot(at.volume), view.layer(at.volume), at.entry);
}

// ---- Plans ----

std::pair<std::shared_ptr<const LayerOrder>, std::shared_ptr<VolumePlan>> QueryView::volume_plan(
    uint32_t volume, SortKey key, bool descending) const {
  if (volume >= views.size()) view_fault("QueryView::volume_plan: no such volume");
  const Snapshot& s = snapshot(volume);
  const Layer& l = layer(volume);
  std::shared_ptr<VolumePlan> plan;
  {
    // The slot lock stays held across compute_path_keys, so concurrent first callers wait and each
    // plan is built once.
    PlanSlot& slot = plan_slots_[volume];
    std::lock_guard lock(slot.mu);
    if (!slot.plan) {
      auto fresh = std::make_shared<VolumePlan>();
      fresh->path_keys = compute_path_keys(s, l);
      slot.plan = std::move(fresh);
    }
    // The shared_ptr copy keeps the plan, and the path keys the sort reads, alive after the slot
    // lock is released.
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
  order.reserve(l.live_added);
  for (uint32_t i = 0; i < l.added.size(); ++i) {
    if (l.added[i].alive) order.push_back(layer_entry(i));
  }
  const std::vector<EntryId> changed = changed_base_entries(*this, volume, key);
  // Changed base entries go after the added ones, and the stable sort below decides where they end
  // up.
  order.insert(order.end(), changed.begin(), changed.end());
  std::stable_sort(order.begin(), order.end(), [&](EntryId a, EntryId b) {
    // Every entry here belongs to one volume, so ties fall to path keys, the same tie-break the
    // snapshot's cached orders use.
    return compare_entries(*this, key, descending, {volume, a, path_key_of(s, plan->path_keys, a)},
                           {volume, b, path_key_of(s, plan->path_keys, b)}) < 0;
  });
  auto shared = std::make_shared<const LayerOrder>(std::move(order));
  std::lock_guard lock(plan->mu);
  plan->layer_orders[{key, descending}] = shared;
  return {shared, plan};
}

}  // namespace vorna::engine
