#include "engine/batch_paths.h"

#include <algorithm>
#include <cstring>

#include "base/path.h"

namespace vorna::engine {
namespace {

// The bytes `a` and `b` begin with alike. The paths below a deep chain run
// to megabytes and mostly repeat the one before whole: compared a block at
// a time, then byte by byte within the block that differs.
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
    const std::string_view component = next_component(path, pos);
    if (component.empty()) break;
    at = add_child(at, component);
    last_ends_.push_back(End{static_cast<size_t>(component.data() + component.size() - path.data()), at});
  }
  last_.assign(path);
  return at;
}

uint32_t BatchPaths::add_child(uint32_t node, std::string_view component) {
  const uint32_t hash = hash_of(node, component);
  size_t slot = slot_of(node, component, hash);
  if (slots_[slot] != 0) return slots_[slot] - 1;
  const uint32_t fresh = static_cast<uint32_t>(nodes_.size());
  Node n;
  n.parent = node;
  n.depth = nodes_[node].depth + 1;
  n.name_at = arena_.size();
  n.name_size = static_cast<uint32_t>(component.size());
  n.hash = hash;
  arena_.append(component);
  nodes_.push_back(n);
  if (2 * nodes_.size() > slots_.size()) {
    grow();
    slot = slot_of(node, component, hash);
  }
  slots_[slot] = fresh + 1;
  return fresh;
}

uint32_t BatchPaths::find(std::string_view path) const {
  uint32_t at = root;
  size_t pos = 0;
  while (pos < path.size() && at != none) {
    const std::string_view component = next_component(path, pos);
    if (component.empty()) break;
    at = child(at, component);
  }
  return at;
}

uint32_t BatchPaths::child(uint32_t node, std::string_view component) const {
  if (node == none) return none;
  const uint32_t slot = slots_[slot_of(node, component, hash_of(node, component))];
  return slot == 0 ? none : slot - 1;
}

std::string BatchPaths::path(uint32_t node) const {
  size_t bytes = 0;
  for (uint32_t at = node; at != root; at = nodes_[at].parent) bytes += nodes_[at].name_size + 1;
  std::string out(bytes == 0 ? 0 : bytes - 1, '/');
  size_t end = out.size();
  for (uint32_t at = node; at != root; at = nodes_[at].parent) {
    const std::string_view n = name(at);
    end -= n.size();
    std::memcpy(out.data() + end, n.data(), n.size());
    if (end > 0) --end;  // the separator, there already
  }
  return out;
}

size_t BatchPaths::slot_of(uint32_t parent, std::string_view component, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t slot = slots_[i];
    if (slot == 0) return i;
    const uint32_t n = slot - 1;
    if (nodes_[n].hash == hash && nodes_[n].parent == parent && name(n) == component) return i;
  }
}

void BatchPaths::grow() {
  std::vector<uint32_t> bigger(slots_.size() * 2, 0);
  const size_t mask = bigger.size() - 1;
  for (const uint32_t slot : slots_) {
    if (slot == 0) continue;
    size_t i = nodes_[slot - 1].hash & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = slot;
  }
  slots_ = std::move(bigger);
}

std::vector<uint32_t> BatchPaths::keep_only(const std::vector<uint8_t>& live) {
  // A parent always has a smaller id than its children: one pass from the
  // last node down marks every node above a live one, one pass up renumbers.
  std::vector<uint8_t> kept(live);
  kept.resize(nodes_.size(), 0);
  kept[root] = 1;
  for (size_t n = nodes_.size(); n-- > 1;) {
    if (kept[n]) kept[nodes_[n].parent] = 1;
  }
  std::vector<uint32_t> renamed(nodes_.size(), none);
  BatchPaths out;
  size_t count = 0, bytes = 0;
  for (size_t n = 1; n < nodes_.size(); ++n) {
    if (!kept[n]) continue;
    ++count;
    bytes += nodes_[n].name_size;
  }
  out.nodes_.reserve(count + 1);
  out.arena_.reserve(bytes);
  size_t table = 16;
  while (table < 2 * (count + 1)) table *= 2;
  out.slots_.assign(table, 0);
  renamed[root] = root;
  for (size_t n = 1; n < nodes_.size(); ++n) {
    if (kept[n]) renamed[n] = out.add_child(renamed[nodes_[n].parent], name(static_cast<uint32_t>(n)));
  }
  *this = std::move(out);
  return renamed;
}

ChangeSet::ChangeSet(const std::vector<std::string>& path_texts,
                     const std::vector<std::pair<std::string, std::string>>& rename_texts,
                     const std::vector<std::string>& folder_texts, const std::vector<std::string>& tree_texts) {
  for (const std::string& p : path_texts) add_path(p);
  for (const auto& [from, to] : rename_texts) add_rename(from, to);
  for (const std::string& f : folder_texts) add_folder(f);
  for (const std::string& t : tree_texts) add_tree(t);
}

std::vector<std::string> ChangeSet::texts(const std::vector<uint32_t>& ids) const {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const uint32_t id : ids) out.push_back(tree.path(id));
  return out;
}

std::vector<std::pair<std::string, std::string>> ChangeSet::rename_texts() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(renames.size());
  for (const auto& [from, to] : renames) out.emplace_back(tree.path(from), tree.path(to));
  return out;
}

void ChangeSet::fold_paths() {
  folders.reserve(folders.size() + paths.size());
  for (const uint32_t p : paths) folders.push_back(p == BatchPaths::root ? p : tree[p].parent);
  std::vector<uint32_t>().swap(paths);
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  folders.shrink_to_fit();
  compact();
}

bool ChangeSet::compact() {
  std::vector<uint8_t> live(tree.size(), 0);
  const auto name = [&](uint32_t id) { live[id] = 1; };
  for (const uint32_t id : paths) name(id);
  for (const uint32_t id : folders) name(id);
  for (const uint32_t id : trees) name(id);
  for (const auto& [from, to] : renames) {
    name(from);
    name(to);
  }
  // Counted with the nodes above them: a node is kept when it is named or
  // holds one that is.
  size_t kept = 1;
  for (size_t n = tree.size(); n-- > 1;) {
    if (!live[n]) continue;
    ++kept;
    live[tree[static_cast<uint32_t>(n)].parent] = 1;
  }
  if (2 * kept >= tree.size()) return false;
  const std::vector<uint32_t> renamed = tree.keep_only(live);
  for (uint32_t& id : paths) id = renamed[id];
  for (uint32_t& id : folders) id = renamed[id];
  for (uint32_t& id : trees) id = renamed[id];
  for (auto& [from, to] : renames) {
    from = renamed[from];
    to = renamed[to];
  }
  return true;
}

}  // namespace vorna::engine
