// engine/owed_removals.h: removals of entries in folders below the root
// that the watch has read but not told yet. A folder's path is as long as
// the folder is deep, and a tree removed deepest first (rm -r) removes each
// folder right after what it held: a folder removed while its entries'
// removals are owed takes them along into its own, so removing a chain
// costs a path per told removal, not one per folder as deep as it lay.
// The watcher tells them, with their folder's path as it is then, before
// any record that may move or file folders is read (so that a path is
// never one the folder got later), when a read brings anything else, and
// when no more removals follow at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/watch_tree.h"

namespace vorna::engine {

class OwedRemovals {
 public:
  using Clock = std::chrono::steady_clock;
  // Folders reported deleted this close one after another are a tree
  // being removed, not one rmdir.
  static constexpr Clock::duration removal_burst = std::chrono::milliseconds(100);
  // How long removals owed wait for the next read once a folder was
  // reported deleted: rm removes the next folder up within microseconds,
  // but a watch that keeps up with it reads little at a time, and a busy
  // machine may keep rm from running for some milliseconds. Removals of
  // files only wait for a read ready at once.
  static constexpr int carry_tries = 25;
  static constexpr auto carry_pause = std::chrono::milliseconds(2);
  // While removals keep coming, those owed are told after first_carry,
  // then after twice as long each time, up to max_carry: a removal that
  // takes long (a busy disk) is told a few times, each a path as long as
  // the folder reached then is deep, not once a second.
  static constexpr Clock::duration first_carry = std::chrono::seconds(1);
  static constexpr Clock::duration max_carry = std::chrono::seconds(8);
  // Only a removal owed this many folders deep, in a tree being removed,
  // is worth waiting for: above that its path costs next to nothing, and a
  // lone rmdir is told at once at any depth.
  static constexpr uint32_t carry_depth = 64;

  struct Owed {
    uint32_t folder;  // a node of the watch tree
    std::string name;
  };

  [[nodiscard]] bool empty() const { return owed_.empty(); }
  [[nodiscard]] size_t size() const { return owed_.size(); }

  // The entry `name` removed from `folder`. A folder removed right after
  // its own removal was owed (its end and its parent's record both tell)
  // is owed once.
  void owe(uint32_t folder, std::string_view name);
  // Whether any folder has removals owed in it: only then does a folder
  // dropped from the tree have to say which folders went with it.
  [[nodiscard]] bool owed_anywhere() const { return !owed_in_.empty(); }
  // The folders `gone` left the tree (deleted, or moved away): true when
  // removals were owed in any of them. Those are passed over from now on;
  // the removal of the topmost stands for them.
  bool take_along(std::span<const uint32_t> gone);
  // Every removal owed, in arrival order; none is owed after.
  [[nodiscard]] std::vector<Owed> take();
  // Passes over those whose folder the tree dropped, and forgets that
  // anything was owed in it: before its node ids are handed out again.
  void forget_gone(const WatchTree& tree);
  void clear();

  // A folder reported its own deletion, as watch `wd`, at `now`.
  void folder_deleted(int32_t wd, Clock::time_point now);
  // Whether `wd` is the folder that last reported its own deletion (the end
  // of its watch may come in the next read).
  [[nodiscard]] bool deleted_itself(int32_t wd) const { return wd == self_deleted_; }
  // How many times the watch looks again, carry_pause apart, for the next
  // read before it tells what is owed: only while a tree is being removed
  // deep down.
  [[nodiscard]] int tries_for_next_read(const WatchTree& tree) const;
  // The removals owed were told when no more followed.
  void burst_over() { folder_deleted_ = false; }

 private:
  // Whether a removal owed lies in a folder at least carry_depth deep.
  [[nodiscard]] bool owes_deep(const WatchTree& tree) const;

  std::vector<Owed> owed_;  // in arrival order; one whose folder was dropped is passed over
  std::unordered_map<uint32_t, uint32_t> owed_in_;  // folder -> its entries in owed_
  int32_t self_deleted_ = -1;
  bool folder_deleted_ = false;  // a read since removals were last settled reported a folder deleted
  // When a folder last reported its deletion, and whether the one before
  // came within removal_burst of it.
  Clock::time_point folder_deleted_at_{};
  bool folders_deleted_in_a_row_ = false;
};

}  // namespace vorna::engine
