#include "engine/batch_paths.h"

#include <algorithm>

#include "base/path.h"

namespace vorna::engine {

uint32_t BatchPaths::add(std::string_view path) {
  // Start below the components this path shares with the one added before:
  // the paths of a batch come folder by folder, and a chain of new folders
  // reports each folder's path after its parent's. Equal bytes up to the end
  // of a component (and a separator or the end after it here) are equal
  // components.
  const size_t same = static_cast<size_t>(
      std::mismatch(path.begin(), path.end(), last_.begin(), last_.end()).first - path.begin());
  size_t keep = static_cast<size_t>(
      std::upper_bound(last_ends_.begin(), last_ends_.end(), same,
                       [](size_t v, const End& e) { return v < e.end; }) -
      last_ends_.begin());
  if (keep > 0 && last_ends_[keep - 1].end == same && same < path.size() && path[same] != '/') --keep;
  last_ends_.resize(keep);
  uint32_t at = keep == 0 ? root : last_ends_.back().node;
  size_t pos = keep == 0 ? 0 : last_ends_.back().end;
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
    last_ends_.push_back(End{static_cast<size_t>(name.data() + name.size() - path.data()), at});
  }
  last_ = path;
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
