#include "engine/batch_paths.h"

#include <algorithm>
#include <cstring>

#include "base/path.h"

namespace vorna::engine {
namespace {

// The bytes `a` and `b` begin with alike. The paths of a batch below a deep
// chain run to megabytes and mostly repeat the one before whole: compared a
// block at a time, then byte by byte within the block that differs.
size_t common_prefix(std::string_view a, std::string_view b) {
  constexpr size_t block = 4096;
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i + block <= n && std::memcmp(a.data() + i, b.data() + i, block) == 0) i += block;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

uint32_t BatchPaths::add(std::string_view path) {
  // Start below the components this path shares with the one added before:
  // the paths of a batch come folder by folder, and a chain of new folders
  // reports each folder's path after its parent's. Equal bytes up to the end
  // of a component (and a separator or the end after it here) are equal
  // components.
  const size_t same = common_prefix(path, last_);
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
    const size_t hash = hash_of(at, name);
    size_t slot = slot_of(at, name, hash);
    if (slots_[slot] == 0) {
      const uint32_t fresh = static_cast<uint32_t>(nodes_.size());
      Node n;
      n.parent = at;
      n.depth = nodes_[at].depth + 1;
      n.name = name;
      nodes_.push_back(n);
      hashes_.push_back(hash);
      if (2 * nodes_.size() > slots_.size()) {
        grow();
        slot = slot_of(at, name, hash);
      }
      slots_[slot] = fresh + 1;
    }
    at = slots_[slot] - 1;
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
  const uint32_t slot = slots_[slot_of(node, name, hash_of(node, name))];
  return slot == 0 ? none : slot - 1;
}

size_t BatchPaths::slot_of(uint32_t parent, std::string_view name, size_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return i;
    const uint32_t n = slot - 1;
    if (hashes_[n] == hash && nodes_[n].parent == parent && nodes_[n].name == name) return i;
  }
}

void BatchPaths::grow() {
  std::vector<uint32_t> bigger(slots_.size() * 2, 0);
  const size_t mask = bigger.size() - 1;
  for (const uint32_t slot : slots_) {
    if (slot == 0) continue;
    size_t i = hashes_[slot - 1] & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = slot;
  }
  slots_ = std::move(bigger);
}

void BatchPaths::mark_changed_above(uint32_t node) {
  for (uint32_t at = nodes_[node].parent; at != none && at != root; at = nodes_[at].parent) {
    if (nodes_[at].changed_inside) return;
    nodes_[at].changed_inside = true;
  }
}

}  // namespace vorna::engine
