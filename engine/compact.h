// engine/compact.h: folding a volume's change layer back into a snapshot.
//
// Every applied batch leaves the snapshot as it was and grows the layer over
// it: removed entries stay in the snapshot's arrays behind their bit, added
// ones live in the layer's lists and maps that every query consults. A
// compaction walks the tree as snapshot and layer show it together, turns it
// into the folder batches a collection would have produced, and builds a new
// snapshot from them, without reading the disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/collect.h"
#include "engine/layer.h"
#include "engine/snapshot.h"

namespace vorna::engine {

// Why a layer is worth folding.
enum class CompactReason : uint8_t {
  hardlink,  // an added file shares its file id with another present file
  added,     // many entries were added
  dead,      // a good share of the snapshot's entries were removed
};

// "hardlink", "added", "dead".
[[nodiscard]] std::string_view compact_reason_text(CompactReason reason) noexcept;

// From this many live added entries on, a layer is folded: beyond it every
// query pays noticeably for the layer's maps.
inline constexpr uint32_t compact_added_at = 20000;
// A layer is folded once removed entries are this share (in percent) of the
// snapshot's files and folders, whose arrays they keep occupied.
inline constexpr uint64_t compact_dead_percent = 10;

// The reason to fold `l` over `s`, the first that holds of: needs_compaction
// (hardlink); live_added >= compact_added_at (added); the layer's entries,
// dead ones included, reach compact_added_at (dead); the dead entries,
// removed base entries plus dead layer entries, are compact_dead_percent or
// more of the snapshot's files and folders (dead). None when no rule holds.
[[nodiscard]] std::optional<CompactReason> compaction_reason(const Snapshot& s, const Layer& l) noexcept;

// The flags that end a compaction early, either one set: the volume's
// cancel flag and its sync loop's stop flag. A null one is never set.
struct CompactStop {
  const std::atomic<bool>* cancel = nullptr;
  const std::atomic<bool>* stop = nullptr;
  [[nodiscard]] bool requested() const noexcept {
    return (cancel && cancel->load(std::memory_order_relaxed)) ||
           (stop && stop->load(std::memory_order_relaxed));
  }
};

// The present tree of (s, l) as one collection's records: one batch per
// present folder (the root's first, every folder's before its subfolders'),
// each child in list_children order with its name, kind, size and
// allocation (0 for folders), time, file id and attributes (hidden from the
// entry's own name); a base folder with newer metadata takes its time and
// attributes. `lossy_name` is the lossy bit alone, with the raw bytes kept;
// a folder's status is its own denied or failed bit as the layer shows it.
// The counters but denied_dirs, error_dirs and folder_count are copied from
// the snapshot. Reads memory only. Returns nullopt when `stop` is seen
// requested; it is checked once per folder.
[[nodiscard]] std::optional<CollectedVolume> materialize_volume(const Snapshot& s, const Layer& l,
                                                                const CompactStop& stop = {});

}  // namespace vorna::engine
