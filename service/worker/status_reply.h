// service/worker/status_reply.h: the `status` reply, the worker's monitoring
// surface: every volume with its indexing and change-tracking status, the
// process's memory and processor time, the views kept for paging, the
// volumes left out at start-up and the start-up selection.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/layer.h"
#include "engine/query.h"
#include "service/worker/reply_writer.h"
#include "service/worker/volume_status.h"
#include "service/worker/worker.h"

namespace vorna::service {

// The reply's constant `note`.
inline constexpr std::string_view status_note =
    "변경 감시(M3a, 일반 열거 경로). volumes[].sync: watching=최신(감시 중) · applying=변경 반영 중 · "
    "rescanning=재열거 중 · offline=오프라인(offline_since_ms, last_checked_ms=마지막 확인) · "
    "unwatched=감시 안 함(watch_error)";

// The status branch of dispatch_request: answered from `current`, never
// paged, never failing. Locks the volume table, then the sync records (both
// to the end), then briefly one queue or sort-order lock at a time, then
// the kept views, the left-out volumes and the selection.
[[nodiscard]] Json status_reply(WorkerState& state, uint64_t id, const engine::QueryView& current);

// What a published volume occupies, by allocated capacity: {names, keys,
// entries, objects, aggs, ranks, perms, fid_index, delta (the layer), total,
// per_entry (total per live entry), perm_count}.
[[nodiscard]] Json memory_bytes(const engine::VolumeView& view);

// The process's private memory (RssAnon) in MiB, 0 when it cannot be read,
// as every report of the worker gives it (`memory.private_mb`, and
// `private_mb_old_and_new` of the apply and compaction reports). The
// reading counts towards the state's peak.
[[nodiscard]] double read_private_mb(WorkerState& state);

// Whether a volume keeps `indexing` true: it is collecting now, or it waits
// for its first collection. A volume whose first collection was cut short
// by its removal waits for its return instead, unless a collection of it
// runs (`collecting`: its sync record counts one in progress).
[[nodiscard]] bool volume_keeps_indexing(VolumeState state, SyncState sync, bool collecting) noexcept;

// Whether a volume keeps `watching` true: watched, applying or rescanning.
[[nodiscard]] bool volume_keeps_watching(SyncState sync) noexcept;

}  // namespace vorna::service
