// engine/merge_walk.h: walking every volume of a view at once in one entry
// order, by merging one VolumeCursor per volume.
#pragma once

#include <optional>
#include <vector>

#include "engine/query.h"

namespace vorna::engine {

// Calls fn(const Candidate&) for every present entry of the listed volumes
// (never a root), each once, in the order of compare_entries for (key,
// descending), until fn returns false. The first entry comes without
// sorting anything beyond the volumes' cached orders; each step compares
// the heads of the cursors only (none when a single head is left).
template <class Fn>
void walk_merged(const QueryView& view, const std::vector<uint32_t>& volumes, SortKey key,
                 bool descending, Fn&& fn) {
  struct Head {
    VolumeCursor cursor;
    std::optional<Candidate> base, layer;
  };
  std::vector<Head> heads;
  heads.reserve(volumes.size());
  for (uint32_t v : volumes) {
    Head& h = heads.emplace_back(Head{VolumeCursor(view, v, key, descending), {}, {}});
    h.base = h.cursor.base_candidate();
    h.layer = h.cursor.layer_candidate();
  }
  while (true) {
    Head* best_head = nullptr;
    const Candidate* best = nullptr;
    for (Head& h : heads) {
      for (const std::optional<Candidate>* c : {&h.base, &h.layer}) {
        if (!*c) continue;
        if (best == nullptr || compare_entries(view, key, descending, **c, *best) < 0) {
          best = &**c;
          best_head = &h;
        }
      }
    }
    if (best == nullptr) return;
    const Candidate taken = *best;
    Head& h = *best_head;
    h.cursor.take(taken);
    if (taken.from_layer) {
      h.layer = h.cursor.layer_candidate();
    } else {
      h.base = h.cursor.base_candidate();
    }
    if (!fn(taken)) return;
  }
}

// Every volume of the view, in view order.
[[nodiscard]] inline std::vector<uint32_t> all_volumes(const QueryView& view) {
  std::vector<uint32_t> v(view.volume_count());
  for (uint32_t i = 0; i < v.size(); ++i) v[i] = i;
  return v;
}

}  // namespace vorna::engine
