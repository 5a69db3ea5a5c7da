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
#include <unordered_map>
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

  BatchPaths() { nodes_.push_back(Node{}); }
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
  // The hash is worked out once per key: the table looks at it again for
  // every node it passes in a bucket and whenever it grows, and names run
  // to 255 bytes.
  struct Key {
    Key(uint32_t p, std::string_view n)
        : parent(p), name(n), hash(std::hash<std::string_view>{}(n) ^ (size_t{p} * 0x9E3779B97F4A7C15ull)) {}
    uint32_t parent;
    std::string_view name;
    size_t hash;
    bool operator==(const Key& o) const noexcept { return parent == o.parent && name == o.name; }
  };
  struct KeyHash {
    [[nodiscard]] size_t operator()(const Key& k) const noexcept { return k.hash; }
  };

  // A component of the path added last: where it ends in that path, and
  // its node.
  struct End {
    size_t end;
    uint32_t node;
  };

  std::vector<Node> nodes_;
  std::unordered_map<Key, uint32_t, KeyHash> index_;
  std::string_view last_;        // the path added last
  std::vector<End> last_ends_;   // its components, in order
};

}  // namespace vorna::engine
