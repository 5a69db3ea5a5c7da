// engine/key_feed.h: the normalised names of a collection's folders, worked
// out on a thread of their own while the walk goes on, so that the snapshot
// build after the walk only has to join them into its key table.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/collect.h"
#include "engine/normalize.h"

namespace vorna::engine {

// The keys of one folder's entries, in its batch's entry order: each
// normalised name followed by one NUL, as the key table holds them.
struct FolderKeys {
  std::string bytes;
  uint32_t count = 0;  // entries
  bool ready = false;
};

// Keys by folder id, handed to build_snapshot. A folder without keys here
// (or with keys for another number of entries) has them worked out by the
// build, so an empty set is always correct.
struct PreparedKeys {
  std::vector<FolderKeys> by_folder;

  // The keys of `folder_id` when they were prepared for `entries` entries;
  // else null.
  [[nodiscard]] const FolderKeys* find(uint32_t folder_id, size_t entries) const noexcept {
    if (folder_id >= by_folder.size()) return nullptr;
    const FolderKeys& k = by_folder[folder_id];
    return k.ready && k.count == entries ? &k : nullptr;
  }
};

// Normalises every batch's names as the walk files it. The walking thread
// only copies the names into a queue; one thread of the feed ("vorna-keys")
// normalises them, which keeps up with a walk of one thread and leaves the
// rest to finish(). Without a thread to be had the queue is worked off by
// finish() alone.
class KeyFeed final : public BatchHook {
 public:
  KeyFeed();
  ~KeyFeed();  // stops and joins the thread; what it did not prepare is dropped
  KeyFeed(const KeyFeed&) = delete;
  KeyFeed& operator=(const KeyFeed&) = delete;

  void batch_filed(const FolderBatch& batch) override;

  // After the walk: stops the thread, prepares every folder still queued
  // (on the pool) and hands over the keys. Call once.
  [[nodiscard]] PreparedKeys finish();

 private:
  // One folder's names as filed: back to back, with each one's length.
  struct Pending {
    uint32_t folder_id = 0;
    std::string names;
    std::vector<uint16_t> lengths;
  };

  static FolderKeys prepare(const Pending& p, NormalizeScratch& scratch);
  void store(uint32_t folder_id, FolderKeys keys);  // under mu_, or with the thread gone
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Pending> queue_;          // guarded by mu_
  bool stop_ = false;                  // guarded by mu_
  std::vector<FolderKeys> by_folder_;  // guarded by mu_ while the thread runs
  std::thread thread_;                 // last: started once the rest is built
};

}  // namespace vorna::engine
