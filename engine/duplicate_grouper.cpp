/*
 * Files arrive through add in name order; each stretch of equal names forms a run, and close_run
 * sorts it by size and emits one group per size held by two or more files. finish closes the last
 * run and hands back the groups in emission order.
 */
#include "engine/duplicates.h"

#include <algorithm>

namespace vorna::engine {

// Decimal size, ':', then two lowercase hex digits per name byte: size 5 with name "ab" gives
// "5:6162".
std::string duplicate_group_key(uint64_t size, std::string_view normalized_name) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string key = std::to_string(size);
  key.reserve(key.size() + 1 + normalized_name.size() * 2);
  key += ':';
  for (unsigned char c : normalized_name) {
    key += hex[c >> 4];
    key += hex[c & 15];
  }
  return key;
}

void DuplicateGrouper::add(std::string_view name, uint64_t size, uint32_t global_id) {
  // in_run_ keeps the very first name, even an empty one, from joining a run that never began.
  if (!in_run_ || name != run_name_) {
    close_run();
    run_name_.assign(name);
    in_run_ = true;
  }
  run_.push_back({size, global_id});
}

void DuplicateGrouper::close_run() {
  if (run_.size() >= 2) {
    // Stable: members of one size keep their merge order.
    std::stable_sort(run_.begin(), run_.end(),
                     [](const Member& a, const Member& b) { return a.size < b.size; });
    for (size_t i = 0; i < run_.size();) {
      size_t j = i + 1;
      while (j < run_.size() && run_[j].size == run_[i].size) ++j;
      if (j - i >= 2) {
        DuplicateGroup& g = groups_.emplace_back();
        g.group_key = duplicate_group_key(run_[i].size, run_name_);
        g.members.reserve(j - i);
        for (size_t k = i; k < j; ++k) g.members.push_back(run_[k].global_id);
      }
      i = j;
    }
  }
  run_.clear();
}

DuplicateGroups DuplicateGrouper::finish() {
  close_run();
  // The next add then opens a fresh run.
  in_run_ = false;
  return std::move(groups_);
}

}  // namespace vorna::engine
