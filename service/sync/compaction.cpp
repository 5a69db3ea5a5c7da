/*
 * Decides when a volume's change layer should be folded, and folds it. compact_layer copies the
 * volume's published view, asks the engine for a reason, and materializes snapshot plus layer into
 * a new snapshot. It then publishes that snapshot only if the generation it walked is still
 * current. Every refusal after a reason is found goes through give_up, which sets the backoff.
 * Both compaction_reason and compact_layer find the volume by mount and volume id together in the
 * current published state.
 */
#include "service/sync/compaction.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/clock.h"
#include "platform/log.h"
#include "service/worker/query_views.h"
#include "service/worker/status_reply.h"
#include "base/utf8.h"

namespace vorna::service {

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

Json compaction_report_json(const CompactionReport& r) {
  Json j = Json::object();
  j["at_ms"] = r.at_ms;
  j["generation"] = r.generation;
  j["reason"] = engine::compact_reason_text(r.reason);
  j["delta_added"] = r.delta_added;
  j["delta_dead"] = r.delta_dead;
  j["materialize_ms"] = finite_or_null(r.materialize_ms);
  j["total_ms"] = finite_or_null(r.total_ms);
  j["private_mb_old_and_new"] = finite_or_null(r.private_mb);
  return j;
}

std::optional<engine::CompactReason> compaction_reason(const WorkerState& state,
                                                       std::string_view mount, uint32_t volume_id) {
  const ViewRef published = state.current_view();
  const engine::VolumeView* v = find_volume_view(published->views, mount, volume_id);
  if (!v) return std::nullopt;
  return engine::compaction_reason(*v->snapshot, *v->layer);
}

std::chrono::milliseconds compaction_backoff(double total_ms) noexcept {
  constexpr double floor_ms = 10'000;
  constexpr double ceiling_ms = 1e12;  // about 30 years: keeps the cast in range
  // A non-finite duration falls back to the floor; otherwise the wait is 100 times it, so 250 ms
  // gives 25 000 ms, while 40 ms gives 4 000 ms and is raised to the 10 000 ms floor.
  double wait = std::isfinite(total_ms) ? total_ms * 100 : floor_ms;
  wait = std::clamp(wait, floor_ms, ceiling_ms);
  // ceil rounds up, so a fractional wait never shortens the backoff; the ceiling keeps the value
  // within int64_t.
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(wait)));
}

Compaction compact_layer(WorkerState& state, std::string_view mount, uint32_t volume_id,
                         const engine::CompactStop& stop) {
  Compaction result;
  engine::VolumeView view;
  {
    // The published state is held only for the look-up; the walk then runs over the copy kept in
    // `view`.
    const ViewRef published = state.current_view();
    const engine::VolumeView* v = find_volume_view(published->views, mount, volume_id);
    if (!v) return result;
    view = *v;
  }
  const auto reason = engine::compaction_reason(*view.snapshot, *view.layer);
  if (!reason) return result;
  const auto t_total = Clock::now();
  // Time is measured from the start of the rebuild, so a refusal waits in proportion to the work
  // already spent.
  auto give_up = [&] {
    result.not_before = state.monotonic_now() + compaction_backoff(ms_since(t_total));
    return std::move(result);
  };

  CompactionReport report;
  report.reason = *reason;
  report.delta_added = view.layer->live_added;
  report.delta_dead = view.layer->dead_count;

  const auto t_walk = Clock::now();
  auto collected = engine::materialize_volume(*view.snapshot, *view.layer, stop);
  // A failed walk and a stop request both give up with the backoff set.
  if (!collected || stop.requested()) return give_up();
  if (auto fits = engine::check_snapshot_limits(*collected); !fits) {
    platform::log_line("압축하지 못했습니다: " + printable(view.snapshot->root) + ": " + fits.error());
    return give_up();
  }
  std::optional<engine::Snapshot> built;
  try {
    // build_snapshot reports a name key over its limit by throwing length_error; any other
    // exception leaves this function.
    built.emplace(engine::build_snapshot(std::move(*collected), view.snapshot->volume_id));
  } catch (const std::length_error&) {
    platform::log_line("압축하지 못했습니다: " + printable(view.snapshot->root) +
                       ": 볼륨의 이름 키가 너무 깁니다 (한도 4 GiB)");
    return give_up();
  }
  report.materialize_ms = ms_since(t_walk);
  if (stop.requested()) return give_up();

  // Only over the very view that was walked: a commit or a new collection
  // of the volume since then is newer, and the rebuilt snapshot is dropped.
  const uint64_t g0 = view.generation;
  view = {};  // the old snapshot goes once the published state lets it go
  auto published = state.engine().publish_snapshot(std::move(*built), g0);
  built.reset();
  if (!published) return give_up();
  publish_view(state);

  report.generation = published->generation;
  report.total_ms = ms_since(t_total);
  report.private_mb = read_private_mb(state);
  report.at_ms = static_cast<int64_t>(platform::unix_now_ms());
  result.entries = published->snapshot->files + published->snapshot->dirs;
  result.report = report;
  // A successful compaction also sets not_before, measured from its full time including the new
  // query view.
  result.not_before = state.monotonic_now() + compaction_backoff(report.total_ms);
  return result;
}

}  // namespace vorna::service
