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
// only appends the names to a chunk that many folders share; one thread of
// the feed ("vorna-keys") normalises whole chunks, which keeps up with a
// walk of one thread and leaves the rest to finish(). The walker neither
// allocates per folder nor wakes the thread per folder: a chunk is handed
// over, with one wake, once it holds chunk_bytes of names, and its pages
// are freed by the feed's thread in one piece, so the walker's heap is not
// locked by frees from another thread. Without a thread to be had the
// chunks are worked off by finish() alone.
class KeyFeed final : public BatchHook {
 public:
  // Names a chunk holds before it is handed over.
  static constexpr size_t chunk_bytes = size_t{64} << 10;

  KeyFeed();
  ~KeyFeed();  // stops and joins the thread; what it did not prepare is dropped
  KeyFeed(const KeyFeed&) = delete;
  KeyFeed& operator=(const KeyFeed&) = delete;

  void batch_filed(const FolderBatch& batch) override;

  // After the walk: stops the thread, prepares every folder still queued
  // (on the pool) and hands over the keys. Call once.
  [[nodiscard]] PreparedKeys finish();

 private:
  // The names of several folders as filed: back to back, with each one's
  // length, and per folder its id and how many names it has.
  struct Chunk {
    std::string names;
    std::vector<uint16_t> lengths;
    struct Folder {
      uint32_t folder_id = 0;
      uint32_t count = 0;
    };
    std::vector<Folder> folders;
  };

  static Chunk fresh_chunk();
  // The keys of every folder of `c`, in its order.
  static std::vector<FolderKeys> prepare(const Chunk& c, NormalizeScratch& scratch);
  // Puts the prepared keys of `c` in their folders' slots.
  void store(const Chunk& c, std::vector<FolderKeys> keys);  // under mu_, or with the thread gone
  void run();

  std::mutex mu_;
  std::condition_variable wake_;
  Chunk filling_;                      // guarded by mu_
  std::deque<Chunk> queue_;            // guarded by mu_: full chunks
  bool stop_ = false;                  // guarded by mu_
  // Guarded by mu_ while the thread runs; batch_filed makes the slot of
  // every folder it is told of.
  std::vector<FolderKeys> by_folder_;
  std::thread thread_;                 // last: started once the rest is built
};

}  // namespace vorna::engine
