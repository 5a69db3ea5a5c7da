// engine/watch_tree.h: the watched folders of one volume as a tree of names,
// found by watch descriptor or by (parent, name). A folder's relative path
// is read up its parent chain, so that renaming or moving a folder is one
// update however many folders lie below it: their descriptors stay, their
// paths follow. Flat arrays and u32 ids; names in one byte arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::engine {

class WatchTree {
 public:
  static constexpr uint32_t none = 0xFFFFFFFF;
  static constexpr uint32_t root = 0;

  explicit WatchTree(int32_t root_wd);

  // The folder watched by `wd`, or none.
  [[nodiscard]] uint32_t by_wd(int32_t wd) const;
  // The attached child folder of `parent` named `name` (exact bytes), or none.
  [[nodiscard]] uint32_t child(uint32_t parent, std::string_view name) const;
  [[nodiscard]] int32_t wd(uint32_t node) const { return nodes_[node].wd; }
  // The folder's parent (none for the root) and its name there.
  [[nodiscard]] uint32_t parent(uint32_t node) const { return nodes_[node].parent; }
  [[nodiscard]] std::string_view name(uint32_t node) const { return name_of(nodes_[node]); }
  [[nodiscard]] bool alive(uint32_t node) const {
    return node < nodes_.size() && nodes_[node].name_len != dead;
  }

  // Files the folder `name` below `parent` with watch `wd` (-1: a folder on
  // the way that has no watch of its own) and returns its node. The same wd
  // filed elsewhere (the folder was seen under an older name) moves there; a
  // different folder still filed under this name is dropped first, its
  // watched descriptors appended to `dropped_wds`, and the new one marked
  // as having taken the name (see took_name).
  uint32_t add(uint32_t parent, std::string_view name, int32_t wd, std::vector<int32_t>& dropped_wds);

  // Takes the folder out of the name index while it is being moved: it keeps
  // its wd and its old path until attach() or drop().
  void detach(uint32_t node);
  // Files a folder (detached or not) as `name` below `parent`; a folder
  // already filed under that name is dropped first (a rename over an empty
  // folder replaces it).
  void attach(uint32_t node, uint32_t parent, std::string_view name, std::vector<int32_t>& dropped_wds);

  // Removes the folder and every folder below it; their watched descriptors
  // are appended to `dropped_wds`, and their nodes to `dropped_nodes` when
  // given. Their node ids are not handed out again before recycle(), so
  // that a caller holding one can tell it is gone.
  void drop(uint32_t node, std::vector<int32_t>& dropped_wds, std::vector<uint32_t>* dropped_nodes = nullptr);
  void recycle();
  // The folders dropped since the last recycle(), in the order they went:
  // whoever holds node ids reads on from where it last looked.
  [[nodiscard]] std::span<const uint32_t> dropped_since_recycle() const { return dropped_; }

  // The folder's identity (inode and birth time) as it was when it got its
  // watch; 0 when unknown. It goes with the folder through moves.
  void set_identity(uint32_t node, uint64_t inode, uint64_t birth_time) {
    nodes_[node].inode = inode;
    nodes_[node].birth_time = birth_time;
  }
  // False only when the identity is known and differs.
  [[nodiscard]] bool may_be(uint32_t node, uint64_t inode, uint64_t birth_time) const {
    const Node& n = nodes_[node];
    return n.inode == 0 || (n.inode == inode && n.birth_time == birth_time);
  }

  // True only when the identity is known and the same.
  [[nodiscard]] bool identity_is(uint32_t node, uint64_t inode, uint64_t birth_time) const {
    const Node& n = nodes_[node];
    return n.inode != 0 && n.inode == inode && n.birth_time == birth_time;
  }

  // Whether the folder was filed by add() in place of another watched folder
  // of the same name, which left (or was deleted) before its record was
  // read; cleared by forget_took_name() once that record has been read,
  // and by any move of it the records tell.
  [[nodiscard]] bool took_name(uint32_t node) const { return nodes_[node].took_name != 0; }
  void forget_took_name(uint32_t node) { nodes_[node].took_name = 0; }

  // Whether a record of the folder's watch has been read: its watch was in
  // place when every later record was queued, so each later move of the
  // folder comes with its own record (engine/move_reading.h).
  [[nodiscard]] bool has_reported(uint32_t node) const { return nodes_[node].reported != 0; }
  void note_reported(uint32_t node) { nodes_[node].reported = 1; }

  // Marks a folder whose listing or child watch failed because its path
  // had gone stale (it was moved before its move was read).
  void mark_incomplete(uint32_t node);
  // Appends the marked folders in `node`'s subtree to `out` and clears them.
  // Costs the number of marked folders times their depth, not the size of
  // the subtree: a folder moved back and forth is checked at each move.
  void take_incomplete(uint32_t node, std::vector<uint32_t>& out);

  // The relative path, "/"-separated, raw bytes; "" for the root. Appended,
  // with room reserved for `room` bytes more.
  void append_path(uint32_t node, std::string& out, size_t room = 0) const;

  [[nodiscard]] size_t folder_count() const { return nodes_.size() - free_.size() - dropped_.size(); }
  [[nodiscard]] size_t memory_bytes() const;

 private:
  static constexpr uint32_t dead = 0xFFFFFFFF;  // name_len of a freed node
  struct Node {
    uint32_t parent = none;
    uint32_t first_child = none, next_sibling = none, prev_sibling = none;
    uint32_t name_offset = 0, name_len = 0;  // bytes in names_
    uint32_t name_hash = 0;                  // of (parent, name), kept for rehashing
    int32_t wd = -1;
    uint64_t inode = 0, birth_time = 0;      // see set_identity()
    uint8_t attached = 0;                    // in the name index
    uint8_t incomplete = 0;                  // see mark_incomplete()
    uint8_t took_name = 0;                   // see took_name()
    uint8_t reported = 0;                    // see has_reported()
  };

  // Open addressing over node ids; the caller's key lives in the node.
  struct IdTable {
    static constexpr uint32_t empty = 0xFFFFFFFF, tomb = 0xFFFFFFFE;
    std::vector<uint32_t> slots;
    size_t used = 0;  // live and tombstones
  };

  [[nodiscard]] std::string_view name_of(const Node& n) const {
    return {names_.data() + n.name_offset, n.name_len};
  }
  static uint32_t hash_name(uint32_t parent, std::string_view name);
  static uint32_t hash_wd(int32_t wd);
  uint32_t new_node(uint32_t parent, std::string_view name, int32_t wd);
  void set_name(uint32_t node, uint32_t parent, std::string_view name);
  void link_child(uint32_t node, uint32_t parent);
  void unlink_child(uint32_t node);
  void index_name(uint32_t node);
  void unindex_name(uint32_t node);
  void index_wd(uint32_t node);
  void unindex_wd(uint32_t node);
  void table_insert(IdTable& t, uint32_t hash, uint32_t id, bool by_wd);
  void table_erase(IdTable& t, uint32_t hash, uint32_t id);
  void compact_names();

  std::vector<Node> nodes_;
  std::vector<uint32_t> free_;
  std::vector<uint32_t> dropped_;  // freed, not yet in free_
  std::vector<uint32_t> incomplete_;  // marked folders; a dropped or cleared one is skipped
  std::string names_;
  size_t names_garbage_ = 0;  // bytes of names_ no node uses
  IdTable by_name_, by_wd_;
};

}  // namespace vorna::engine
