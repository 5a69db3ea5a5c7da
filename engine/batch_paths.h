// engine/batch_paths.h: the paths of a batch of changes as a tree of their
// components. Every distinct prefix is one node, found from its parent node
// by its name, and every name is held once in one byte arena, so a path
// costs its components once however deep it lies and however many other
// paths share its folders. The queue of a watched volume holds its changes
// so (a chain shared by many changes costs its folders once), and the apply
// takes the same tree as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorna::engine {

class BatchPaths {
 public:
  static constexpr uint32_t root = 0;          // the empty path: the volume root
  static constexpr uint32_t none = UINT32_MAX; // no such node

  struct Node {
    uint32_t parent = none;  // none for the root; always a smaller id
    uint32_t depth = 0;      // components; 0 for the root
    uint64_t name_at = 0;    // the last component: raw bytes in the arena
    uint32_t name_size = 0;  // empty for the root
    uint32_t hash = 0;       // of (parent, name), kept for growing the table
  };
  // A component of the path added last: where it ends in that path, and
  // its node.
  struct End {
    size_t end;
    uint32_t node;
  };
  // What a node costs beside its name: the node, its slots of the table (at
  // most half full, doubled when it fills: at most four slots a node) and
  // its place in the path added last when it lies on it.
  static constexpr size_t node_bytes = sizeof(Node) + 4 * sizeof(uint32_t) + sizeof(End);

  BatchPaths() : slots_(16, 0) { nodes_.push_back(Node{}); }

  // The node of `path` ("/"-separated, empty components skipped: "a//b/"
  // is "a/b", "" and "/" the root), added with its prefixes when missing;
  // the names are copied in. Costs the bytes it shares with the path added
  // before (compared, not hashed) plus a lookup per further component.
  uint32_t add(std::string_view path);
  // The child `name` of `node`, added when missing.
  uint32_t add_child(uint32_t node, std::string_view name);

  // The node of `path`, or none; nothing is added.
  [[nodiscard]] uint32_t find(std::string_view path) const;
  // The child of `node` called `name`, or none. `node` none gives none.
  [[nodiscard]] uint32_t child(uint32_t node, std::string_view name) const;

  [[nodiscard]] const Node& operator[](uint32_t node) const { return nodes_[node]; }
  [[nodiscard]] std::string_view name(uint32_t node) const {
    return {arena_.data() + nodes_[node].name_at, nodes_[node].name_size};
  }
  // The node's components from the root joined by '/' ("" for the root).
  [[nodiscard]] std::string path(uint32_t node) const;
  [[nodiscard]] size_t size() const noexcept { return nodes_.size(); }
  // The bytes the tree holds (reserved room included).
  [[nodiscard]] uint64_t memory() const noexcept {
    return nodes_.capacity() * sizeof(Node) + slots_.capacity() * sizeof(uint32_t) + arena_.capacity() +
           last_.capacity() + last_ends_.capacity() * sizeof(End);
  }

  // Rebuilds the tree from the nodes `live` marks (one flag per node) and
  // every node above them, in their order; the others go with their names.
  // Returns the new id of every old node, none for those dropped.
  std::vector<uint32_t> keep_only(const std::vector<uint8_t>& live);

 private:
  [[nodiscard]] static uint32_t hash_of(uint32_t parent, std::string_view name) noexcept {
    const size_t h = std::hash<std::string_view>{}(name) ^ (size_t{parent} * 0x9E3779B97F4A7C15ull);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  // The slot of the child `name` of `parent`: the one that holds it, or the
  // free one where it goes.
  [[nodiscard]] size_t slot_of(uint32_t parent, std::string_view name, uint32_t hash) const;
  // Doubles the table, every node going where its kept hash says.
  void grow();

  std::vector<Node> nodes_;
  std::string arena_;  // every node's name, back to back
  // Every node but the root, found by (parent, name): open addressing over
  // node ids (a slot holds a node + 1, 0 when free), at most half full.
  std::vector<uint32_t> slots_;
  // The path added last (a copy: the caller's text may be gone) and its
  // components, in order: the next path is compared with it byte for byte
  // before anything is looked up.
  std::string last_;
  std::vector<End> last_ends_;
};

// One batch of changes, relative to the volume root: raw name bytes, '/'
// between components, no leading separator (leading, trailing and doubled
// separators are tolerated). Every path is a node of `tree`, kept as a path
// when it was added: a later change of its folders does not move it.
struct ChangeSet {
  ChangeSet() = default;
  // From text, each path added in turn: for tests and tools.
  ChangeSet(const std::vector<std::string>& path_texts,
            const std::vector<std::pair<std::string, std::string>>& rename_texts,
            const std::vector<std::string>& folder_texts = {}, const std::vector<std::string>& tree_texts = {});

  BatchPaths tree;
  // Entries added, removed or modified; each marks its parent and
  // grandparent folder for listing again. Arrival order, repeats kept.
  std::vector<uint32_t> paths;
  // Renames the watch reported as pairs (from, to), in arrival order.
  std::vector<std::pair<uint32_t, uint32_t>> renames;
  // Folders to list again themselves: those whose listing failed before,
  // folders whose mode or owner changed, and folders that hold changes
  // folded into them.
  std::vector<uint32_t> folders;
  // Folders that appeared, to be read from disk in full with everything
  // below them, in place of whatever the index holds there (a part read
  // before the watch reached every folder below): the watch reports no
  // entry below them one by one.
  std::vector<uint32_t> trees;

  void add_path(std::string_view p) { paths.push_back(tree.add(p)); }
  void add_rename(std::string_view from, std::string_view to) {
    const uint32_t f = tree.add(from);
    renames.emplace_back(f, tree.add(to));
  }
  void add_folder(std::string_view p) { folders.push_back(tree.add(p)); }
  void add_tree(std::string_view p) { trees.push_back(tree.add(p)); }

  // Paths, renames, folders and trees held.
  [[nodiscard]] size_t count() const noexcept {
    return paths.size() + renames.size() + folders.size() + trees.size();
  }
  // The tree and the ids, reserved room included.
  [[nodiscard]] uint64_t memory() const noexcept {
    return tree.memory() +
           (paths.capacity() + folders.capacity() + trees.capacity() + 2 * renames.capacity()) * sizeof(uint32_t);
  }
  // The paths of `ids` as text, and those of the renames: for logs and
  // tests.
  [[nodiscard]] std::vector<std::string> texts(const std::vector<uint32_t>& ids) const;
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> rename_texts() const;

  // Every path gives way to its folder, each folder once among `folders`
  // (the root's path stays the root): a path names a change in its folder,
  // which is listed again with its own parent, as a folder to list again
  // is. Renames and trees stay as they are. Then the tree is rebuilt when
  // fewer than half its nodes are still named or hold a named one.
  void fold_paths();
  // Rebuilds the tree from the nodes still named when they are fewer than
  // half of it; true when it did.
  bool compact();
};

}  // namespace vorna::engine
