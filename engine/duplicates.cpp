#include "engine/duplicates.h"

#include "engine/merge_walk.h"

namespace vorna::engine {

DuplicateGroups find_duplicates(const QueryView& view) {
  DuplicateGrouper grouper;
  walk_merged(view, all_volumes(view), SortKey::Name, false, [&](const Candidate& c) {
    const Snapshot& s = view.snapshot(c.volume);
    const Layer& l = view.layer(c.volume);
    if (!c.from_layer) {
      // A base file's size and name are the snapshot's: the layer never
      // changes a base file in place.
      const SnapshotEntry& r = s.entries[to_index(c.entry)];
      if (r.is_dir) return true;
      const uint64_t size = s.objects[to_index(r.object)].size;
      if (size == unknown_u64) return true;
      grouper.add(s.key(c.entry), size, view.starts[c.volume] + to_index(c.entry) - 1);
      return true;
    }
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
