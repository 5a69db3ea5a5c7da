// service/sync/commit.h: what the sync thread does with one drained batch of a
// volume's changes: apply it as the volume's next change layer, or collect
// the volume again in full, publish the next generation, refresh the query
// view and write the outcome into the volume's status entry.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "service/worker/sync_record.h"
#include "service/worker/worker.h"

namespace vorna::service {

// What one volume's commits hand on to the next. The folders whose listing
// failed are owed a listing: every commit lists them again (the sync loop
// commits an empty batch for that when no change comes), and only commits
// write this list.
struct CommitCarry {
  std::vector<std::string> relist_owed;  // relative paths, raw bytes
};

// The published view of the volume that `sync` follows (find_volume_view
// of its mount and the volume id last collected there), copied.
[[nodiscard]] std::optional<engine::VolumeView> find_volume_view(std::span<const engine::VolumeView> views,
                                                                 const VolumeSync& sync);

// Applies `batch` to the volume at `index` of the table, with the folders
// that `carry` says are owed a listing (an empty batch lists those alone).
// A batch asking for a rescan, or a volume without a published view, is
// collected again in full. An apply that changes nothing (an owed listing
// that failed again) publishes nothing: the generation stays. A publish that finds the volume's view replaced
// since the apply began applies the batch again over the new view, so that
// neither side's changes are lost. Every outcome lands in the status entry;
// a failed re-collection asks for the next one, unless the volume is
// offline or its tracking stops. An apply during which the queue turned
// into a re-collection stops early and publishes nothing: the next batch
// reads the whole volume. Runs on the volume's sync thread only.
void commit_apply(WorkerState& state, size_t index, VolumeSync& sync, ChangeBatch batch,
                  CommitCarry& carry);

// The incremental part of commit_apply, from `from` (a view of the volume
// taken earlier): applies and publishes the batch, again over the newer
// view each time the volume was published meanwhile, and returns the view
// published (`from` itself when the batch changed nothing). Does not touch the status entry or the query view.
[[nodiscard]] std::expected<engine::VolumeView, std::string> apply_batch(WorkerState& state,
                                                                       VolumeSync& sync,
                                                                       engine::VolumeView from,
                                                                       const ChangeBatch& batch,
                                                                       CommitCarry& carry);

// Texts of failed commits, shown in watch_error.
inline constexpr std::string_view unregistered_text = "등록되지 않은 볼륨";
inline constexpr std::string_view apply_cancelled_text = "반영이 취소되었습니다";

}  // namespace vorna::service
