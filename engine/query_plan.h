// engine/query_plan.h: what lets a query walk one volume (snapshot plus
// layer) in one sort order. The snapshot's cached orders are right for
// every base entry the layer left alone; the rest (the alive added entries
// and the base entries whose sort value the layer changed) form a short
// LayerOrder sorted on its own by compare_entries, and a walk merges the
// two (VolumeCursor). Path keys place every added entry in the volume's
// path order, so that ties break the same way in both lists.
//
// A QueryView keeps one VolumePlan per volume, built on first use
// (QueryView::volume_plan).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/layer.h"
#include "engine/snapshot.h"

namespace vorna::engine {

class QueryView;

// One sort order of the few entries of a volume that the snapshot's cached
// orders cannot place: the alive added entries and the base entries whose
// sort value the layer changed. Entry ids of one volume. Never changes once
// stored.
using LayerOrder = std::vector<EntryId>;

// The per-volume, per-view cache of what a walk in some order needs beyond
// the snapshot. Shared; `mu` guards the two fields.
struct VolumePlan {
  std::mutex mu;
  // Per added entry (indexed like Layer::added): its place in the volume's
  // path order, insertion position << 32 | running number; unknown_u64 for
  // an entry that could not be placed (a dead one). Filled before the plan
  // is stored in its slot and never changed after, so readers that got the
  // plan from the slot read it without mu.
  std::vector<uint64_t> path_keys;
  std::map<std::pair<SortKey, bool>, std::shared_ptr<const LayerOrder>> layer_orders;  // guarded by mu
};

// The path key of a base entry: rank << 32 | 0xFFFFFFFF, after every added
// entry placed at the same position.
[[nodiscard]] constexpr uint64_t base_path_key(uint32_t rank) noexcept {
  return uint64_t{rank} << 32 | 0xFFFFFFFFu;
}

// Where every added entry sits in the volume's path order (see VolumePlan).
[[nodiscard]] std::vector<uint64_t> compute_path_keys(const Snapshot& s, const Layer& l);

// The path key of any entry of the volume: from `keys` (a plan's
// path_keys) for an added entry, from its rank for a base entry.
[[nodiscard]] uint64_t path_key_of(const Snapshot& s, const std::vector<uint64_t>& keys, EntryId e);

// An entry offered to a merge: its volume index, id and path key.
struct Candidate {
  uint32_t volume = 0;
  EntryId entry = root_entry;
  uint64_t path_key = 0;
  bool from_layer = false;  // offered by a cursor's LayerOrder, not its base order
};

// The base entries whose sort value for `key` the layer changed: for Size
// the base folders (root excluded) with a size correction, for Mtime those
// with a metadata override, present ones only; none for Name and Path. In no
// particular order.
[[nodiscard]] std::vector<EntryId> changed_base_entries(const QueryView& view, uint32_t volume,
                                                        SortKey key);

// The entry order of every query that lists entries. Name: normalised names
// bytewise, a prefix first. Size: entry_size, unknown last in both
// directions. Mtime: entry_metadata's mtime, 0 and unknown_u64 last in both
// directions. Path: (volume, path key). Descending reverses the key only;
// equal keys are ordered by (volume, path key) ascending in both directions
// (for Path descending reverses everything). Returns <0, 0, >0.
[[nodiscard]] int compare_entries(const QueryView& view, SortKey key, bool descending,
                                  const Candidate& a, const Candidate& b);

}  // namespace vorna::engine
