#include "engine/duplicates.h"

#include "engine/merge_walk.h"

namespace vorna::engine {

DuplicateGroups find_duplicates(const QueryView& view) {
  DuplicateGrouper grouper;
  walk_merged(view, all_volumes(view), SortKey::Name, false, [&](const Candidate& c) {
    const Snapshot& s = view.snapshot(c.volume);
    const Layer& l = view.layer(c.volume);
    if (entry_is_dir(s, l, c.entry)) return true;
    const EntrySize size = entry_size(s, l, c.entry);
    if (size.state != SizeState::known) return true;
    grouper.add(entry_normalized_name(s, l, c.entry), size.size, view.global_id(c.volume, c.entry));
    return true;
  });
  return grouper.finish();
}

const DuplicateGroups& duplicate_groups(const QueryView& view) {
  return view.duplicate_groups.get_or_compute([&] { return find_duplicates(view); });
}

}  // namespace vorna::engine
