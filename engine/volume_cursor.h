// engine/volume_cursor.h: a walk of one volume of a QueryView in one sort
// order, the snapshot's cached order merged with the volume's LayerOrder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>

#include "engine/layer.h"
#include "engine/query_plan.h"
#include "engine/query_view.h"
#include "engine/snapshot.h"

namespace vorna::engine {

// Walks one volume in one sort order: the snapshot's cached order with its
// removed and changed entries passed over, merged with the volume's
// LayerOrder. Owned by one query; yields every present entry of the volume
// except the root exactly once.
class VolumeCursor {
 public:
  VolumeCursor(const QueryView& view, uint32_t volume, SortKey key, bool descending);

  // The next entry of each list, if any. base_candidate passes over
  // removed and changed entries for good.
  [[nodiscard]] std::optional<Candidate> base_candidate();
  [[nodiscard]] std::optional<Candidate> layer_candidate() const;
  // Advances the list that `c` came from.
  void take(const Candidate& c) noexcept;

  // Moves the base position to `pos`, for a walk that passes over the base
  // order by itself.
  void seek_base(size_t pos) noexcept { base_pos_ = pos; }

  [[nodiscard]] uint32_t volume() const noexcept { return volume_; }
  [[nodiscard]] const Snapshot& snapshot() const noexcept { return *snapshot_; }
  [[nodiscard]] const Layer& layer() const noexcept { return *layer_; }
  [[nodiscard]] const SortOrder& base_order() const noexcept { return *base_order_; }
  [[nodiscard]] const LayerOrder& layer_order() const noexcept { return *layer_order_; }
  [[nodiscard]] const std::unordered_set<uint32_t>& changed() const noexcept { return changed_; }
  [[nodiscard]] size_t base_position() const noexcept { return base_pos_; }
  [[nodiscard]] size_t layer_position() const noexcept { return layer_pos_; }
  // The path key of an entry of this volume.
  [[nodiscard]] uint64_t path_key(EntryId e) const noexcept;

 private:
  const Snapshot* snapshot_;
  const Layer* layer_;
  uint32_t volume_;
  std::shared_ptr<const VolumePlan> plan_;  // for its path keys
  std::shared_ptr<const SortOrder> base_order_;
  std::shared_ptr<const LayerOrder> layer_order_;
  std::unordered_set<uint32_t> changed_;  // base ids
  size_t base_pos_ = 0, layer_pos_ = 0;
};

}  // namespace vorna::engine
