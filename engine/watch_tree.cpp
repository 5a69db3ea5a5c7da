/*
 * Keeps the watched folders of a volume in flat vectors. Each Node links to its parent, first
 * child and siblings, and all names sit in one string arena. Two open-addressing tables of node
 * ids find a node by (parent, name) hash or by descriptor. add, attach and drop keep the links,
 * tables and arena in step. Dropped ids wait in dropped_ until recycle moves them to free_ for
 * new_node to reuse. Bytes left behind by renames and drops are tracked as garbage, which
 * compact_names repacks.
 */
#include "engine/watch_tree.h"

#include <functional>

namespace vorna::engine {

WatchTree::WatchTree(int32_t root_wd) {
  // Both tables start at a power of two because probing masks the hash; table_insert keeps the
  // size a power of two.
  by_name_.slots.assign(16, IdTable::empty);
  by_wd_.slots.assign(16, IdTable::empty);
  Node r;
  r.wd = root_wd;
  nodes_.push_back(r);
  // The root is never put in the name table, and only in the wd table when its wd is non-negative.
  if (root_wd >= 0) index_wd(root);
}

uint32_t WatchTree::hash_name(uint32_t parent, std::string_view name) {
  // The parent is mixed in, so the same name under two parents usually hashes apart.
  const uint64_t h = std::hash<std::string_view>{}(name) ^ (uint64_t{parent} * 0x9E3779B97F4A7C15ull);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

uint32_t WatchTree::hash_wd(int32_t wd) {
  return static_cast<uint32_t>((static_cast<uint64_t>(static_cast<uint32_t>(wd)) * 0x9E3779B97F4A7C15ull) >> 32);
}

uint32_t WatchTree::by_wd(int32_t wd) const {
  if (wd < 0) return none;
  const size_t mask = by_wd_.slots.size() - 1;
  // Probing stops at an empty slot, passing over tombstones and other descriptors. The 3/4 load
  // limit guarantees an empty slot exists, so the loop ends.
  for (size_t i = hash_wd(wd) & mask;; i = (i + 1) & mask) {
    const uint32_t id = by_wd_.slots[i];
    if (id == IdTable::empty) return none;
    if (id != IdTable::tomb && nodes_[id].wd == wd) return id;
  }
}

uint32_t WatchTree::child(uint32_t parent, std::string_view name) const {
  const size_t mask = by_name_.slots.size() - 1;
  const uint32_t h = hash_name(parent, name);
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint32_t id = by_name_.slots[i];
    if (id == IdTable::empty) return none;
    if (id == IdTable::tomb) continue;
    const Node& n = nodes_[id];
    // The stored hash is compared first, so the name bytes are checked only on a likely match.
    if (n.name_hash == h && n.parent == parent && name_of(n) == name) return id;
  }
}

void WatchTree::table_insert(IdTable& t, uint32_t hash, uint32_t id, bool by_wd) {
  // Keep at most 3/4 of the slots in use, tombstones counted.
  if ((t.used + 1) * 4 > t.slots.size() * 3) {
    std::vector<uint32_t> old = std::move(t.slots);
    size_t live = 0;
    for (uint32_t s : old) live += s < IdTable::tomb;
    size_t cap = 16;
    while ((live + 1) * 2 > cap) cap *= 2;  // half full after a rehash
    t.slots.assign(cap, IdTable::empty);
    t.used = 0;
    for (uint32_t s : old)
      if (s < IdTable::tomb)
        table_insert(t, by_wd ? hash_wd(nodes_[s].wd) : nodes_[s].name_hash, s, by_wd);
  }
  const size_t mask = t.slots.size() - 1;
  size_t i = hash & mask;
  while (t.slots[i] < IdTable::tomb) i = (i + 1) & mask;
  if (t.slots[i] == IdTable::empty) ++t.used;
  t.slots[i] = id;
}

void WatchTree::table_erase(IdTable& t, uint32_t hash, uint32_t id) {
  const size_t mask = t.slots.size() - 1;
  // Erase leaves a tombstone rather than an empty slot, so probe chains through this slot stay
  // unbroken.
  for (size_t i = hash & mask; t.slots[i] != IdTable::empty; i = (i + 1) & mask) {
    if (t.slots[i] == id) {
      t.slots[i] = IdTable::tomb;
      return;
    }
  }
}

void WatchTree::index_name(uint32_t node) {
  table_insert(by_name_, nodes_[node].name_hash, node, false);
  // attached lets unindex_name skip nodes that are not in the table, such as the root or a
  // detached folder.
  nodes_[node].attached = 1;
}

void WatchTree::unindex_name(uint32_t node) {
  if (!nodes_[node].attached) return;
  table_erase(by_name_, nodes_[node].name_hash, node);
  nodes_[node].attached = 0;
}

void WatchTree::index_wd(uint32_t node) { table_insert(by_wd_, hash_wd(nodes_[node].wd), node, true); }

void WatchTree::unindex_wd(uint32_t node) {
  if (nodes_[node].wd >= 0) table_erase(by_wd_, hash_wd(nodes_[node].wd), node);
}

void WatchTree::link_child(uint32_t node, uint32_t parent) {
  Node& n = nodes_[node];
  n.parent = parent;
  n.prev_sibling = none;
  // The node is pushed at the head of the sibling list, which costs constant time.
  n.next_sibling = nodes_[parent].first_child;
  if (n.next_sibling != none) nodes_[n.next_sibling].prev_sibling = node;
  nodes_[parent].first_child = node;
}

void WatchTree::unlink_child(uint32_t node) {
  Node& n = nodes_[node];
  if (n.prev_sibling != none) nodes_[n.prev_sibling].next_sibling = n.next_sibling;
  else if (n.parent != none) nodes_[n.parent].first_child = n.next_sibling;
  if (n.next_sibling != none) nodes_[n.next_sibling].prev_sibling = n.prev_sibling;
  n.prev_sibling = n.next_sibling = none;
}

void WatchTree::set_name(uint32_t node, uint32_t parent, std::string_view name) {
  Node& n = nodes_[node];
  // The old bytes stay in the arena as garbage. A fresh node carries dead, so it adds nothing.
  if (n.name_len != dead) names_garbage_ += n.name_len;
  n.name_offset = static_cast<uint32_t>(names_.size());
  n.name_len = static_cast<uint32_t>(name.size());
  // The hash includes the parent, so every move must call set_name again, as attach does.
  n.name_hash = hash_name(parent, name);
  names_.append(name);
}

uint32_t WatchTree::new_node(uint32_t parent, std::string_view name, int32_t wd) {
  uint32_t id;
  if (!free_.empty()) {
    id = free_.back();
    free_.pop_back();
    nodes_[id] = Node{};
    nodes_[id].name_len = dead;  // set_name counts no garbage for it
  } else {
    id = static_cast<uint32_t>(nodes_.size());
    nodes_.push_back(Node{});
    nodes_[id].name_len = dead;
  }
  set_name(id, parent, name);
  nodes_[id].wd = wd;
  link_child(id, parent);
  index_name(id);
  if (wd >= 0) index_wd(id);
  return id;
}

uint32_t WatchTree::add(uint32_t parent, std::string_view name, int32_t wd,
                        std::vector<int32_t>& dropped_wds) {
  // If the wd is already filed, the folder moves to this name or stays if it is already there.
  // Example: wd 5 filed as "a" under the root; add(root, "b", 5) moves it to "b" and returns it.
  const uint32_t seen = by_wd(wd);
  const uint32_t named = child(parent, name);
  if (seen != none) {
    if (seen != named) attach(seen, parent, name, dropped_wds);
    return seen;
  }
  if (named != none) {
    if (nodes_[named].wd < 0) {  // a folder on the way that now gets its watch
      if (wd >= 0) {
        nodes_[named].wd = wd;
        nodes_[named].reported = 0;
        index_wd(named);
      }
      return named;
    }
    // An unwatched add never displaces a watched folder.
    if (wd < 0) return named;
    drop(named, dropped_wds);  // another folder now has this name
    const uint32_t id = new_node(parent, name, wd);
    nodes_[id].took_name = 1;
    return id;
  }
  return new_node(parent, name, wd);
}

void WatchTree::detach(uint32_t node) { unindex_name(node); }

void WatchTree::attach(uint32_t node, uint32_t parent, std::string_view name,
                       std::vector<int32_t>& dropped_wds) {
  const uint32_t named = child(parent, name);
  if (named != none && named != node) {
    // The folder may sit below the one it replaces (the table is stale
    // there): take it out before that one goes with its subtree.
    for (uint32_t p = nodes_[node].parent; p != none; p = nodes_[p].parent) {
      if (p != named) continue;
      unindex_name(node);
      unlink_child(node);
      nodes_[node].parent = none;
      break;
    }
    drop(named, dropped_wds);
  }
  // A folder cannot move below itself; the kernel refuses that rename, so a
  // parent inside `node` means the table is stale there: leave it be.
  for (uint32_t p = parent; p != none; p = nodes_[p].parent)
    if (p == node) return;
  unindex_name(node);
  unlink_child(node);
  // A recorded move ends the took-name state.
  nodes_[node].took_name = 0;
  set_name(node, parent, name);
  link_child(node, parent);
  index_name(node);
  // Compaction runs only when garbage tops 4096 bytes and is over half the arena.
  if (names_garbage_ > 4096 && names_garbage_ * 2 > names_.size()) compact_names();
}

void WatchTree::drop(uint32_t node, std::vector<int32_t>& dropped_wds, std::vector<uint32_t>* dropped_nodes) {
  // The root and already-freed nodes are ignored.
  if (node == root || !alive(node)) return;
  unlink_child(node);
  // Depth-first through first_child links; each node is freed after its children.
  std::vector<uint32_t> stack{node};
  while (!stack.empty()) {
    const uint32_t id = stack.back();
    Node& n = nodes_[id];
    if (n.first_child != none) {
      const uint32_t c = n.first_child;
      // Each child is unlinked as it is pushed, so a node's first_child is none by the time it is
      // freed.
      n.first_child = nodes_[c].next_sibling;
      stack.push_back(c);
      continue;
    }
    stack.pop_back();
    unindex_name(id);
    unindex_wd(id);
    if (n.wd >= 0) dropped_wds.push_back(n.wd);
    names_garbage_ += n.name_len;
    // Resetting with dead makes alive() false, while the id waits in dropped_ and not in free_.
    n = Node{};
    n.name_len = dead;
    dropped_.push_back(id);
    if (dropped_nodes != nullptr) dropped_nodes->push_back(id);
  }
  if (names_garbage_ > 4096 && names_garbage_ * 2 > names_.size()) compact_names();
}

void WatchTree::mark_incomplete(uint32_t node) {
  // Idempotent, so each live mark appears once in incomplete_.
  if (nodes_[node].incomplete) return;
  nodes_[node].incomplete = 1;
  incomplete_.push_back(node);
}

void WatchTree::take_incomplete(uint32_t node, std::vector<uint32_t>& out) {
  if (incomplete_.empty() || !alive(node)) return;
  size_t kept = 0;
  for (const uint32_t id : incomplete_) {
    // Dropped (its flag went with it) or taken already; a node id handed
    // out again is marked afresh with its own entry.
    if (!alive(id) || !nodes_[id].incomplete) continue;
    uint32_t p = id;
    while (p != none && p != node) p = nodes_[p].parent;
    if (p == node) {
      nodes_[id].incomplete = 0;
      out.push_back(id);
      continue;
    }
    // Kept entries are packed in place, which drops stale ones.
    incomplete_[kept++] = id;
  }
  incomplete_.resize(kept);
}

void WatchTree::recycle() {
  free_.insert(free_.end(), dropped_.begin(), dropped_.end());
  dropped_.clear();
}

void WatchTree::append_path(uint32_t node, std::string& out, size_t room) const {
  // Walk up once to size the path, then write it back to front.
  size_t len = 0;
  // Each name plus a '/' before it unless its parent is the root. For root, "a", "b": 1 + (1+1) =
  // 3, giving "a/b".
  for (uint32_t n = node; n != root && n != none; n = nodes_[n].parent)
    len += nodes_[n].name_len + (nodes_[n].parent != root ? 1 : 0);
  const size_t base = out.size();
  out.reserve(base + len + room);
  out.resize(base + len);
  size_t end = base + len;
  for (uint32_t n = node; n != root && n != none; n = nodes_[n].parent) {
    const Node& x = nodes_[n];
    end -= x.name_len;
    names_.copy(out.data() + end, x.name_len, x.name_offset);
    if (x.parent != root) out[--end] = '/';
  }
}

void WatchTree::compact_names() {
  std::string packed;
  packed.reserve(names_.size() - names_garbage_);
  // Live names are repacked in node id order and dead nodes are skipped.
  for (Node& n : nodes_) {
    if (n.name_len == dead) continue;
    const uint32_t off = static_cast<uint32_t>(packed.size());
    packed.append(names_, n.name_offset, n.name_len);
    n.name_offset = off;
  }
  names_ = std::move(packed);
  names_garbage_ = 0;
}

size_t WatchTree::memory_bytes() const {
  // Counts capacities, not sizes, so reserved but unused space is included.
  return nodes_.capacity() * sizeof(Node) + (free_.capacity() + dropped_.capacity()) * sizeof(uint32_t) + names_.capacity() +
         (by_name_.slots.capacity() + by_wd_.slots.capacity()) * sizeof(uint32_t);
}

}  // namespace vorna::engine
