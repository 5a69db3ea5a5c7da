/*
 * Builds what a query needs to order one volume's entries beyond the snapshot's cached orders.
 * compute_path_keys gives each alive added entry a 64-bit key that interleaves it with base
 * entries in path order, and path_key_of answers for either kind of entry. changed_base_entries
 * lists the base entries whose sort value the layer altered, and compare_entries ranks two
 * candidates. QueryView::volume_plan sorts the path keys and changed entries together with
 * compare_entries, so a LayerOrder and the base orders break ties the same way, by (volume, path
 * key).
 */
#include "engine/query_plan.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "engine/entry_info.h"
#include "engine/query_view.h"

namespace vorna::engine {
namespace {

int three_way(uint64_t a, uint64_t b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }

int compare_raw_bytes(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);  // unsigned bytes, a prefix first
  // Folds compare's result of any size to -1, 0 or 1, so callers can negate it without surprises.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::vector<uint64_t> compute_path_keys(const Snapshot& s, const Layer& l) {
  // Every slot starts at unknown_u64 and is overwritten only for alive added entries reached from
  // a present base folder, so dead ones keep it.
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
    // Only base folders anchor insertion positions; added children of added folders are placed by
    // the depth-first walk below, under their parent's key.
    if (is_layer_entry(folder) || l.is_removed(folder)) continue;
    const std::vector<EntryId> base_children = s.children(folder);
    const uint64_t depth = ancestor_count(s, l, folder);
    std::vector<std::pair<uint32_t, uint32_t>> placed;  // (position, added index)
    for (uint32_t index : list) {
      if (!l.added[index].alive) continue;
      const std::string_view name = name_of(index);
      // base_children is ordered by s.key, which partition_point needs; c counts the base siblings
      // whose key sorts before the added name.
      const auto before = std::partition_point(
          base_children.begin(), base_children.end(),
          [&](EntryId c) { return s.key(c) < name; });
      const auto c = static_cast<size_t>(before - base_children.begin());
      // With c > 0 the entry goes where the walk leaves the subtree of the last such sibling; with
      // c == 0 it goes right after the folder itself.
      const uint32_t position =
          c > 0 ? s.subtree_end[to_index(base_children[c - 1])] : s.rank[to_index(folder)] + 1;
      placed.emplace_back(position, index);
    }
    std::stable_sort(placed.begin(), placed.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Splits placed into runs of equal position; each run becomes one group, its entries ordered
    // by normalised name.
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

  uint32_t running = 0;
  std::optional<uint32_t> previous;
  std::vector<uint32_t> stack;
  for (const InsertionGroup& g : groups) {
    // running resets only when the position changes, so groups of different depth at one position
    // share one numbering, and the deeper group gets the lower numbers.
    if (previous != g.position) running = 0;
    previous = g.position;
    // Pushed in reverse so the stack pops names in ascending order; each popped entry then pushes
    // its alive children, giving a preorder walk.
    for (auto it = g.entries.rbegin(); it != g.entries.rend(); ++it) stack.push_back(*it);
    while (!stack.empty()) {
      const uint32_t index = stack.back();
      stack.pop_back();
      // Example: two entries placed at position 15 get 15<<32|0 and 15<<32|1, both below
      // base_path_key(15) = 15<<32|0xFFFFFFFF, so they sort just before the base entry of rank 15.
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
  // An added entry's index must be within keys, which therefore has to come from this volume's
  // layer.
  if (is_layer_entry(e)) return keys[added_index(e)];
  return base_path_key(s.rank[to_index(e)]);
}

std::vector<EntryId> changed_base_entries(const QueryView& view, uint32_t volume, SortKey key) {
  const Layer& l = view.layer(volume);
  std::vector<EntryId> out;
  if (key == SortKey::Size) {
    for (const auto& [id, delta] : l.size_deltas) {
      // Only base ids, excluding the root and removed entries; added entries already enter the
      // LayerOrder as alive added entries.
      if (!is_layer_entry(id) && id != root_entry && !l.is_removed(id)) out.push_back(id);
    }
  } else if (key == SortKey::Mtime) {
    for (const auto& [id, meta] : l.meta_overrides) {
      if (id != root_entry && !l.is_removed(id)) out.push_back(id);
    }
  }
  // Name and Path return an empty list.
  return out;
}

int compare_entries(const QueryView& view, SortKey key, bool descending, const Candidate& a,
                    const Candidate& b) {
  // t is the tie-break every key falls back on: volume index, then path key within the volume.
  int t = three_way(a.volume, b.volume);
  if (t == 0) t = three_way(a.path_key, b.path_key);
  int c = 0;
  switch (key) {
    case SortKey::Path:
      // Path compares nothing else, so here descending reverses the tie-break itself.
      return descending ? -t : t;
    case SortKey::Name:
      c = compare_raw_bytes(entry_normalized_name(view.snapshot(a.volume), view.layer(a.volume), a.entry),
                        entry_normalized_name(view.snapshot(b.volume), view.layer(b.volume), b.entry));
      break;
    case SortKey::Size: {
      const EntrySize x = entry_size(view.snapshot(a.volume), view.layer(a.volume), a.entry);
      const EntrySize y = entry_size(view.snapshot(b.volume), view.layer(b.volume), b.entry);
      const bool xu = x.state == SizeState::unknown, yu = y.state == SizeState::unknown;
      // This return comes before descending is applied, so unknown sizes stay last either way; two
      // unknowns leave c at 0 and fall through to t.
      if (xu != yu) return xu ? 1 : -1;  // unknown last in both directions
      if (!xu) c = three_way(x.size, y.size);
      break;
    }
    case SortKey::Mtime: {
      const uint64_t x = entry_metadata(view.snapshot(a.volume), view.layer(a.volume), a.entry).mtime;
      const uint64_t y = entry_metadata(view.snapshot(b.volume), view.layer(b.volume), b.entry).mtime;
      // An mtime of 0 counts as unknown, the same as unknown_u64.
      const bool xu = x == 0 || x == unknown_u64, yu = y == 0 || y == unknown_u64;
      if (xu != yu) return xu ? 1 : -1;
      if (!xu) c = three_way(x, y);
      break;
    }
  }
  // Only the key is negated: descending Size with equal sizes still returns t unchanged, so ties
  // keep ascending path order.
  if (c != 0) return descending ? -c : c;
  return t;
}

}  // namespace vorna::engine
