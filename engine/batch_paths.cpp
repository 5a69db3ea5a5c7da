#include "engine/batch_paths.h"

#include "base/path.h"

namespace vorna::engine {

uint32_t BatchPaths::add(std::string_view path) {
  uint32_t at = root;
  size_t pos = 0;
  while (pos < path.size()) {
    const std::string_view name = next_component(path, pos);
    if (name.empty()) break;
    const auto [it, fresh] = index_.try_emplace(Key{at, name}, static_cast<uint32_t>(nodes_.size()));
    if (fresh) {
      Node n;
      n.parent = at;
      n.depth = nodes_[at].depth + 1;
      n.name = name;
      nodes_.push_back(n);
    }
    at = it->second;
  }
  return at;
}

uint32_t BatchPaths::find(std::string_view path) const {
  uint32_t at = root;
  size_t pos = 0;
  while (pos < path.size() && at != none) {
    const std::string_view name = next_component(path, pos);
    if (name.empty()) break;
    at = child(at, name);
  }
  return at;
}

uint32_t BatchPaths::child(uint32_t node, std::string_view name) const {
  if (node == none) return none;
  const auto it = index_.find(Key{node, name});
  return it == index_.end() ? none : it->second;
}

void BatchPaths::mark_changed_above(uint32_t node) {
  for (uint32_t at = nodes_[node].parent; at != none && at != root; at = nodes_[at].parent) {
    if (nodes_[at].changed_inside) return;
    nodes_[at].changed_inside = true;
  }
}

}  // namespace vorna::engine
