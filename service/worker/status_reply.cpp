#include "service/worker/status_reply.h"

#include <algorithm>
#include <cmath>

#include "engine/compact.h"
#include "platform/clock.h"
#include "platform/process_stats.h"
#include "service/worker/query_views.h"

namespace vorna::service {

namespace {

constexpr double bytes_per_mb = 1048576.0;

// Live entries of a published volume; 1 when none, so that it divides.
uint64_t live_entries(const engine::Snapshot& s, const engine::Layer& l) {
  const uint64_t base = s.files + s.dirs;
  const uint64_t live = (base > l.dead_count ? base - l.dead_count : 0) + l.live_added;
  return live == 0 ? 1 : live;
}

// Private memory is RssAnon, as everywhere the worker reports it; its
// peak is the largest reading the worker has made.
Json process_memory(WorkerState& state) {
  const auto m = platform::read_process_memory();
  if (!m) {
    return Json{{"private_mb", 0.0}, {"peak_private_mb", 0.0}, {"working_set_mb", 0.0},
                {"peak_working_set_mb", 0.0}};
  }
  const auto mb = [](uint64_t bytes) { return static_cast<double>(bytes) / bytes_per_mb; };
  const uint64_t peak = state.note_private_bytes(m->private_bytes);
  return Json{{"private_mb", mb(m->private_bytes)},
              {"peak_private_mb", mb(peak)},
              {"working_set_mb", mb(m->rss_bytes)},
              {"peak_working_set_mb", mb(m->peak_rss_bytes)}};
}

Json process_cpu() {
  const auto ms = platform::process_cpu_ms();
  return Json{{"ms", finite_or_null(ms ? *ms : 0.0)},
              {"at_ms", finite_or_null(platform::unix_now_ms_fraction())},
              {"cores", platform::processor_count()}};
}

}  // namespace

Json memory_bytes(const engine::VolumeView& view) {
  const engine::Snapshot& s = *view.snapshot;
  const engine::Layer& l = *view.layer;
  const engine::SnapshotMemory m = s.memory();  // takes the sort-order lock briefly
  // Lossy names' on-disk bytes count with the names.
  const uint64_t names = m.names + m.raw_names;
  const uint64_t delta = l.memory();
  const uint64_t total = names + m.keys + m.entries + m.objects + m.aggs + m.ranks + m.perms +
                         m.fid_index + delta;
  return Json{{"names", names},
              {"keys", m.keys},
              {"entries", m.entries},
              {"objects", m.objects},
              {"aggs", m.aggs},
              {"ranks", m.ranks},
              {"perms", m.perms},
              {"fid_index", m.fid_index},
              {"delta", delta},
              {"total", total},
              {"per_entry", finite_or_null(static_cast<double>(total) /
                                           static_cast<double>(live_entries(s, l)))},
              {"perm_count", m.perm_count}};
}

double read_private_mb(WorkerState& state) {
  const auto bytes = platform::private_memory_bytes();
  if (!bytes) return 0.0;
  (void)state.note_private_bytes(*bytes);
  return static_cast<double>(*bytes) / bytes_per_mb;
}

bool volume_keeps_indexing(VolumeState state, SyncState sync, bool collecting) noexcept {
  switch (state) {
    case VolumeState::indexing: return true;
    case VolumeState::queued: return sync != SyncState::offline || collecting;
    case VolumeState::ready:
    case VolumeState::error: return false;
  }
  return false;
}

bool volume_keeps_watching(SyncState sync) noexcept {
  return sync == SyncState::watching || sync == SyncState::applying || sync == SyncState::rescanning;
}

Json status_reply(WorkerState& state, uint64_t id, const engine::QueryView& current) {
  // The process counters read /proc: done before any lock is taken.
  Json memory = process_memory(state);
  Json cpu = process_cpu();
  // The prune frees what only the dropped views held and may trim the heap:
  // never while the table and the sync records are locked, which the sync
  // threads and the device handling wait for.
  const uint64_t retired_views = retired_view_count(state);

  Json reply = Json::object();
  state.volumes().read([&](const std::vector<VolumeStatus>& table) {
    state.with_sync_records([&](const SyncRecords& records) {
      Json volumes = Json::array();
      bool indexing = false, watching = false;
      for (const VolumeStatus& entry : table) {
        const auto found = records.find(entry.mount);
        VolumeSync* sync = found == records.end() ? nullptr : found->second.get();
        // What the watch thread holds counts as waiting too: a burst of
        // records it is still working through is work in progress, and the
        // volume is not up to date meanwhile.
        const uint64_t held = sync ? sync->watch_held_events() : 0;
        Json v = volume_status(entry, (sync ? pending_event_count(*sync) : 0) + held);
        if (held > 0 && entry.sync == SyncState::watching) v["sync"] = sync_state_text(SyncState::applying);
        v["removal_notify"] = false;  // no removal notification is registered per volume here
        Json pending_compact = nullptr;
        if (const engine::VolumeView* view = find_volume_view(current.views, entry.mount, entry.volume_id)) {
          v["memory_bytes"] = memory_bytes(*view);
          if (auto reason = engine::compaction_reason(*view->snapshot, *view->layer))
            pending_compact = engine::compact_reason_text(*reason);
        }
        v["pending_compact"] = std::move(pending_compact);
        if (!entry.recent.empty()) v["recent"] = Json(entry.recent);
        if (sync) {
          v["debounce_ms"] = Json{{"quiet", whole_ms(sync->settings.quiet)},
                                  {"max_wait", whole_ms(sync->settings.max_wait)},
                                  {"min_interval", whole_ms(sync->settings.min_interval)}};
        }
        volumes.push_back(std::move(v));
        const bool collecting = sync != nullptr && sync->registrations() > 0;
        indexing = indexing || volume_keeps_indexing(entry.state, entry.sync, collecting);
        watching = watching || volume_keeps_watching(entry.sync);
      }
      reply["volumes"] = std::move(volumes);
      reply["indexing"] = indexing;
      reply["watching"] = watching;

      reply["retired_views"] = retired_views;
      Json excluded = Json::array();
      for (const ExcludedVolume& e : state.excluded_volumes()) {
        excluded.push_back(Json{{"mount", e.mount}, {"reason", e.reason}, {"detail", e.detail}});
      }
      reply["excluded"] = std::move(excluded);
      const auto selection = state.volume_selection();
      reply["selection"] = selection ? Json(*selection) : Json(nullptr);
    });
  });
  reply["cpu"] = std::move(cpu);
  reply["memory"] = std::move(memory);
  reply["entries_total"] = current.entries_total;
  reply["generation"] = current.generation;
  reply["id"] = id;
  reply["note"] = status_note;
  reply["ok"] = true;
  reply["pid"] = platform::current_process_id();
  reply["protocol"] = 1;
  reply["started_ms"] = state.started_at_ms();
  return reply;
}

}  // namespace vorna::service
