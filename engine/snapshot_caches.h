// engine/snapshot_caches.h: the two caches inside a snapshot, private to the
// snapshot module (snapshot.cpp, sort_order.cpp).
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/snapshot.h"

namespace vorna::engine {

struct SnapshotCaches {
  // The file-id index, filled once under fid_once; fid_ready is set after
  // the fill so that memory() may read its size without waiting.
  std::once_flag fid_once;
  std::vector<FidEntry> fid;
  std::atomic<bool> fid_ready{false};

  // One slot per (sort key, descending): key * 2 + descending.
  std::mutex perms_mu;
  std::array<std::shared_ptr<const SortOrder>, sort_key_count * 2> perms;  // guarded by perms_mu
};

}  // namespace vorna::engine
