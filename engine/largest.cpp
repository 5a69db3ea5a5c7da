#include "engine/largest.h"

#include <algorithm>

#include "engine/merge_walk.h"

namespace vorna::engine {

std::vector<uint32_t> largest_files(const QueryView& view, const ResolvedScope& scope,
                                    uint64_t limit) {
  std::vector<uint32_t> out;
  if (limit == 0 || view.volume_count() == 0) return out;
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
