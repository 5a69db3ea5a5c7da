#include "engine/owed_removals.h"

#include <algorithm>
#include <utility>

namespace vorna::engine {

void OwedRemovals::owe(uint32_t folder, std::string_view name) {
  if (!owed_.empty() && owed_.back().folder == folder && owed_.back().name == name) return;
  owed_.push_back({folder, std::string(name)});
  ++owed_in_[folder];
}

bool OwedRemovals::take_along(std::span<const uint32_t> gone) {
  bool took = false;
  for (const uint32_t id : gone) took = owed_in_.erase(id) > 0 || took;
  return took;
}

std::vector<OwedRemovals::Owed> OwedRemovals::take() {
  owed_in_.clear();
  return std::exchange(owed_, {});
}

void OwedRemovals::forget_gone(const WatchTree& tree) {
  std::erase_if(owed_, [&](const Owed& o) { return !tree.alive(o.folder); });
  // Also the counts of folders that left without passing through
  // take_along (dropped by a move filed over them): a new folder given
  // the same id must not look as if removals were owed in it.
  std::erase_if(owed_in_, [&](const auto& kv) { return !tree.alive(kv.first); });
}

void OwedRemovals::clear() {
  owed_.clear();
  owed_in_.clear();
}

void OwedRemovals::folder_deleted(int32_t wd, Clock::time_point now) {
  self_deleted_ = wd;
  folder_deleted_ = true;
  folders_deleted_in_a_row_ = now - folder_deleted_at_ < removal_burst;
  folder_deleted_at_ = now;
}

int OwedRemovals::tries_for_next_read(const WatchTree& tree) const {
  return folder_deleted_ && folders_deleted_in_a_row_ && owes_deep(tree) ? carry_tries : 0;
}

bool OwedRemovals::owes_deep(const WatchTree& tree) const {
  for (const Owed& o : owed_) {
    uint32_t depth = 0;
    for (uint32_t at = o.folder; at != WatchTree::none && at != WatchTree::root && depth < carry_depth;
         at = tree.parent(at)) {
      ++depth;
    }
    if (depth >= carry_depth) return true;
  }
  return false;
}

}  // namespace vorna::engine
