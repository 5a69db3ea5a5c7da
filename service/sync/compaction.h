// service/sync/compaction.h: when a volume's change layer is folded back into a
// new snapshot, and the folding itself, run by the volume's sync thread.
//
// A volume is named by its mount and its volume id together: another medium
// mounted under the same root is another volume, whose view is never the one
// compacted.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/compact.h"
#include "service/worker/reply_writer.h"
#include "service/worker/worker.h"

namespace vorna::service {

// What one compaction did, the volume's `last_compact`.
struct CompactionReport {
  int64_t at_ms = 0;           // Unix ms when the report was made
  uint64_t generation = 0;     // the generation the compacted volume was published under
  engine::CompactReason reason = engine::CompactReason::dead;
  uint64_t delta_added = 0;    // the layer's live_added before
  uint64_t delta_dead = 0;     // the layer's dead_count before
  double materialize_ms = 0;   // walk and snapshot build
  double total_ms = 0;         // from the start to the new query view
  double private_mb = 0;       // RssAnon after, in MiB; 0 when it cannot be read
};

// {at_ms, delta_added, delta_dead, generation, materialize_ms,
// private_mb_old_and_new, reason, total_ms}; non-finite doubles are null.
[[nodiscard]] Json compaction_report_json(const CompactionReport& report);

// Why the layer of the volume published at `mount` with `volume_id` should
// be folded now (engine::compaction_reason); none when it should not, or
// when no view of that volume is published.
[[nodiscard]] std::optional<engine::CompactReason> compaction_reason(const WorkerState& state,
                                                                     std::string_view mount,
                                                                     uint32_t volume_id);

// The result of compact_layer.
struct Compaction {
  // Set when the new snapshot was published: the sync loop counts it in
  // `compactions`, stores it as `last_compact`, and sets `entries`.
  std::optional<CompactionReport> report;
  uint64_t entries = 0;  // files plus folders of the new snapshot, when published
  // Set whenever a rebuild was begun, published or not (the volume published
  // again meanwhile, the generation range used up, a stop, a volume too
  // large): the next compaction of the volume waits until then, so that a
  // refused one is not rebuilt back to back. On the state's monotonic clock.
  std::optional<std::chrono::steady_clock::time_point> not_before;
};

// How long after a compaction that took `total_ms` the next may begin:
// 100 times as long, and at least 10 s, so that compacting never takes
// more than 1% of the sync thread's time.
[[nodiscard]] std::chrono::milliseconds compaction_backoff(double total_ms) noexcept;

// Folds the layer of the volume at `mount` with `volume_id` into a new
// snapshot, built from memory with no lock held, and publishes it with an
// empty layer under the next generation, but only while the volume's view
// is still the one compacted; then installs a new query view. Checks `stop`
// once per folder of the walk and again after the build. Runs on the
// volume's sync thread; never fails (refusals only leave the index as it
// was and set not_before).
[[nodiscard]] Compaction compact_layer(WorkerState& state, std::string_view mount,
                                       uint32_t volume_id, const engine::CompactStop& stop = {});

}  // namespace vorna::service
