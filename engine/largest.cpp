#include "engine/largest.h"

#include <algorithm>

#include "engine/merge_walk.h"

namespace vorna::engine {
namespace {

// The largest files below a folder from its own entries: the base files of
// its walk range, the best `limit` of them put in order, merged with the
// layer's files below it in their size order. Costs the folder's entries,
// whatever their sizes.
std::vector<uint32_t> largest_below(const QueryView& view, const ResolvedScope& scope, uint64_t limit) {
  const uint32_t v = scope.volume;
  const Snapshot& s = view.snapshot(v);
  const Layer& l = view.layer(v);
  struct Pick {
    uint64_t size;
    bool unknown;
    uint32_t rank;  // the path order within the volume
    EntryId entry;
  };
  std::vector<Pick> base;
  for (uint32_t pos = scope.start; pos < scope.end; ++pos) {
    const EntryId e = s.preorder[pos];
    const SnapshotEntry& r = s.entry(e);
    if (r.is_dir || l.is_removed(e)) continue;
    const uint64_t size = s.objects[to_index(r.object)].size;
    base.push_back({size == unknown_u64 ? 0 : size, size == unknown_u64, pos, e});
  }
  // compare_entries for (Size, descending) within one volume: known sizes
  // largest first, unknown ones last, ties in path order.
  auto before = [](const Pick& a, const Pick& b) {
    if (a.unknown != b.unknown) return b.unknown;
    if (a.size != b.size) return a.size > b.size;
    return a.rank < b.rank;
  };
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(limit, base.size()));
  std::partial_sort(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(keep), base.end(), before);
  base.resize(keep);

  const VolumeCursor cursor(view, v, SortKey::Size, true);
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 1000)));
  size_t b = 0;
  for (EntryId e : cursor.layer_order()) {
    if (out.size() == limit) break;
    if (!is_layer_entry(e) || entry_is_dir(s, l, e) || !in_scope(view, v, e, scope)) continue;
    const Candidate layer_file{v, e, cursor.path_key(e), true};
    while (b < base.size() && out.size() < limit &&
           compare_entries(view, SortKey::Size, true,
                           {v, base[b].entry, base_path_key(base[b].rank), false}, layer_file) < 0) {
      out.push_back(view.global_id(v, base[b++].entry));
    }
    if (out.size() < limit) out.push_back(view.global_id(v, e));
  }
  while (b < base.size() && out.size() < limit) out.push_back(view.global_id(v, base[b++].entry));
  return out;
}

}  // namespace

std::vector<uint32_t> largest_files(const QueryView& view, const ResolvedScope& scope,
                                    uint64_t limit) {
  std::vector<uint32_t> out;
  if (limit == 0 || view.volume_count() == 0) return out;
  if (!scope.is_all()) {
    // The walk in size order passes over about limit × entries / range
    // entries before it has found `limit` files of a range of the volume
    // (all of them when the folder's files are small); the folder's own
    // entries cost its range. Walk whichever is expected to be shorter.
    const uint64_t range = scope.end - scope.start;
    const uint64_t entries = view.snapshot(scope.volume).entry_count();
    const uint64_t budget = limit >= UINT64_MAX / entries ? UINT64_MAX : limit * entries;
    if (range == 0 || range <= budget / range) {
      return largest_below(view, scope, limit);
    }
  }
  out.reserve(static_cast<size_t>(std::min<uint64_t>(limit, 1000)));
  // Only the scope's volume can hold entries of a folder scope; walking the
  // others would pass over every one of their entries.
  const std::vector<uint32_t> volumes =
      scope.is_all() ? all_volumes(view) : std::vector<uint32_t>{scope.volume};
  walk_merged(view, volumes, SortKey::Size, true, [&](const Candidate& c) {
    const Snapshot& s = view.snapshot(c.volume);
    const Layer& l = view.layer(c.volume);
    if (entry_is_dir(s, l, c.entry)) return true;
    if (!in_scope(view, c.volume, c.entry, scope)) return true;
    out.push_back(view.global_id(c.volume, c.entry));
    return out.size() < limit;
  });
  return out;
}

}  // namespace vorna::engine
