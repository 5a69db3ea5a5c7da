// engine/pending_names.h: old names that a move's first record (moved_from)
// told and whose new name (moved_to) has not come yet. The kernel queues
// both records of one rename holding the locks of both its folders, so an
// old name still pending when a later change of names in its folder is
// read left the watched tree; the watcher finishes it then, or at the end
// of the read. Many renames read at once (several programs, or folders
// moved into a folder that has no watch) leave many names pending, each
// from a folder of its own: each is found by the folder it left, by that
// folder and its name, or by its cookie, never by a pass over all of them,
// and taken once, so that a read costs time linear in its records.
//
// Taken in arrival order, among those asked for:
//   pending: 1 d/a (wd 5), 2 e/b (wd 6), 3 d/c (wd 5)
//   take_cookie(2)           => e/b
//   take_first_in(5, 6)      => d/a, then d/c, then none
//   take_first_named(5, "c") => d/c
//   take_first()             => d/a, e/b, d/c
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/watch_tree.h"

namespace vorna::engine {

class PendingNames {
 public:
  // One taken out.
  struct Left {
    std::string from;  // the path it left
    uint32_t node;     // the folder that left, when the table filed one there; else WatchTree::none
    bool reported = false;  // that folder reported the move with its own record
  };

  // The folders pending are `tree`'s nodes. The tree is not recycled while
  // any name is pending (its dropped nodes would be handed out again).
  explicit PendingNames(const WatchTree& tree) : tree_(tree) {}

  [[nodiscard]] bool empty() const { return live_ == 0; }
  [[nodiscard]] size_t size() const { return live_; }

  // The name at the end of the path `from` left the folder watched as `wd`
  // in the move of `cookie`; `node` is the folder that left (none: a file,
  // or no folder of the table's), `reported` whether that folder reported
  // the move with its own record.
  void add(uint32_t cookie, int32_t wd, std::string_view name, std::string from, uint32_t node,
           bool reported = false);

  // The first pending of `cookie` (its new name has come), taken out.
  [[nodiscard]] std::optional<Left> take_cookie(uint32_t cookie);
  // The first pending of all, taken out.
  [[nodiscard]] std::optional<Left> take_first();
  // The first that left the folder `one` or the folder `other`, taken out.
  [[nodiscard]] std::optional<Left> take_first_in(int32_t one, int32_t other);
  // The first that left `name` in the folder `wd`, taken out.
  [[nodiscard]] std::optional<Left> take_first_named(int32_t wd, std::string_view name);

  // The folder `node` was found at a new place: it has not left the tree,
  // and no pending name stands for it any more.
  void found(uint32_t node);
  // Those whose folder the tree dropped since this was last called (or
  // since they were added) keep no folder: they are only names now.
  void forget_dropped();

 private:
  static constexpr uint32_t end = 0xFFFFFFFF;
  // Each entry is in one chain per key, in arrival order.
  enum Key : uint8_t { by_wd, by_cookie, by_node, keys };
  struct Link {
    uint32_t prev = end, next = end;
  };
  struct Chain {
    uint32_t first = end, last = end;
  };
  struct Entry {
    std::string from;
    uint32_t cookie;
    int32_t wd;
    uint32_t node;
    uint32_t name_bytes;  // the name it left: the end of `from`
    bool reported;
    bool live;
    Link links[keys];
  };
  using Chains = std::unordered_map<uint32_t, Chain>;  // key value -> its entries

  [[nodiscard]] Chains& chains(Key k) { return chains_[k]; }
  void link(Key k, uint32_t value, uint32_t id);
  void unlink(Key k, uint32_t value, uint32_t id);
  [[nodiscard]] uint32_t first_of(Key k, uint32_t value) const;
  Left take(uint32_t id);
  // None of them stands for the folder `node` any more.
  void forget_node(uint32_t node);

  const WatchTree& tree_;
  std::vector<Entry> entries_;  // in arrival order; those taken stay until none is pending
  size_t live_ = 0;
  size_t first_live_ = 0;       // no entry before it is pending
  Chains chains_[keys];
  size_t drops_seen_ = 0;       // of tree_.dropped_since_recycle()
};

}  // namespace vorna::engine
