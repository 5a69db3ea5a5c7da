// engine/batch_paths.h: the paths of one change batch as a tree of their
// components. Every distinct prefix of the batch is one node, found from its
// parent node by its name, so a path costs its components once however deep
// it lies and however many other paths share its folders; what an apply
// works out about a prefix (the index entry it names, whether something
// changed below it) is kept on its node and worked out once per batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace vorna::engine {

class BatchPaths {
 public:
  static constexpr uint32_t root = 0;          // the empty path: the volume root
  static constexpr uint32_t none = UINT32_MAX; // no such node

  struct Node {
    uint32_t parent = none;   // none for the root
    uint32_t depth = 0;       // components; 0 for the root
    std::string_view name;    // the last component, raw bytes; empty for the root
    // Some path of the batch lies below this one, or it is a folder to list
    // again itself: a folder here changed inside.
    bool changed_inside = false;
    // A rename of the batch named this path as its target.
    bool renamed_to = false;
    // A rename of the batch named this path as its source: what the index
    // holds here has moved away.
    bool renamed_from = false;
    // A folder to read from disk in full, never kept nor carried from what
    // the index holds.
    bool whole = false;
  };

  BatchPaths() : slots_(16, 0) {
    nodes_.push_back(Node{});
    hashes_.push_back(0);
  }
  BatchPaths(const BatchPaths&) = delete;
  BatchPaths& operator=(const BatchPaths&) = delete;

  // The node of `path` ("/"-separated, empty components skipped: "a//b/"
  // is "a/b", "" and "/" the root), added with its prefixes when missing.
  // The names are views into `path`, which must outlive this object. Costs
  // the bytes it shares with the path added before (compared, not hashed)
  // plus a lookup per further component.
  uint32_t add(std::string_view path);

  // The node of `path`, or none; nothing is added.
  [[nodiscard]] uint32_t find(std::string_view path) const;
  // The child of `node` called `name`, or none. `node` none gives none.
  [[nodiscard]] uint32_t child(uint32_t node, std::string_view name) const;

  [[nodiscard]] const Node& operator[](uint32_t node) const { return nodes_[node]; }
  [[nodiscard]] Node& operator[](uint32_t node) { return nodes_[node]; }
  [[nodiscard]] size_t size() const noexcept { return nodes_.size(); }

  // Sets changed_inside on every proper ancestor of `node` up to the first
  // one that has it already (whose own ancestors have it too), the root
  // left out.
  void mark_changed_above(uint32_t node);

 private:
  [[nodiscard]] static size_t hash_of(uint32_t parent, std::string_view name) noexcept {
    const size_t h = std::hash<std::string_view>{}(name) ^ (size_t{parent} * 0x9E3779B97F4A7C15ull);
    return h ^ (h >> 29);
  }
  // The slot of the child `name` of `parent`: the one that holds it, or the
  // free one where it goes.
  [[nodiscard]] size_t slot_of(uint32_t parent, std::string_view name, size_t hash) const;
  // Doubles the table, every node going where its kept hash says.
  void grow();

  // A component of the path added last: where it ends in that path, and
  // its node.
  struct End {
    size_t end;
    uint32_t node;
  };

  std::vector<Node> nodes_;
  // Every node but the root, found by (parent, name): open addressing over
  // node ids (a slot holds a node + 1, 0 when free), at most half full. A
  // deep chain adds a node per folder of its path, and names run to 255
  // bytes: each is hashed once and the hash kept, per node, for growing.
  std::vector<uint32_t> slots_;
  std::vector<size_t> hashes_;
  std::string_view last_;        // the path added last
  std::vector<End> last_ends_;   // its components, in order
};

}  // namespace vorna::engine
