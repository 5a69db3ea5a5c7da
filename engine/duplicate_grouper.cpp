#include "engine/duplicates.h"

namespace vorna::engine {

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
  if (!in_run_ || name != run_name_) {
    close_run();
    run_name_.assign(name);
    in_run_ = true;
  }
  run_[size].push_back(global_id);
}

void DuplicateGrouper::close_run() {
  for (auto& [size, members] : run_) {
    if (members.size() >= 2) groups_.push_back({duplicate_group_key(size, run_name_), std::move(members)});
  }
  run_.clear();
}

DuplicateGroups DuplicateGrouper::finish() {
  close_run();
  in_run_ = false;
  return std::move(groups_);
}

}  // namespace vorna::engine
