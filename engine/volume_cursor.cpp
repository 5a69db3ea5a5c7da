/*
 * Builds the two sorted lists a merge draws one volume's entries from: the snapshot's cached base
 * order and the layer's order, taken from the view's volume plan, plus the set of base entries the
 * layer changed. A caller compares base_candidate with layer_candidate and passes the winner to
 * take, which advances only the list it came from.
 */
#include "engine/volume_cursor.h"

#include "engine/query_view.h"

namespace vorna::engine {

VolumeCursor::VolumeCursor(const QueryView& view, uint32_t volume, SortKey key, bool descending)
    : snapshot_(&view.snapshot(volume)), layer_(&view.layer(volume)), volume_(volume) {
  auto [order, plan] = view.volume_plan(volume, key, descending);
  layer_order_ = std::move(order);
  plan_ = std::move(plan);
  for (EntryId e : changed_base_entries(view, volume, key)) changed_.insert(to_index(e));
  base_order_ = sort_order(*snapshot_, key, descending);
}

uint64_t VolumeCursor::path_key(EntryId e) const noexcept {
  return path_key_of(*snapshot_, plan_->path_keys, e);
}

std::optional<Candidate> VolumeCursor::base_candidate() {
  const SortOrder& order = *base_order_;
  while (base_pos_ < order.size()) {
    const EntryId e = order[base_pos_];
    // A changed entry is yielded from the layer order instead, so the base skips it. An empty set
    // skips the hash lookup.
    if (!layer_->is_removed(e) && (changed_.empty() || !changed_.contains(to_index(e))))
      return Candidate{volume_, e, base_path_key(snapshot_->rank[to_index(e)]), false};
    // Skipped entries advance base_pos_ for good; the entry that is returned advances only in
    // take.
    ++base_pos_;
  }
  return std::nullopt;
}

std::optional<Candidate> VolumeCursor::layer_candidate() const {
  if (layer_pos_ >= layer_order_->size()) return std::nullopt;
  const EntryId e = (*layer_order_)[layer_pos_];
  return Candidate{volume_, e, path_key(e), true};
}

void VolumeCursor::take(const Candidate& c) noexcept {
  if (c.from_layer) {
    ++layer_pos_;
  } else {
    ++base_pos_;
  }
}

}  // namespace vorna::engine
