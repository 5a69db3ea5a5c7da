#include "service/sync/commit.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>

#include "engine/apply.h"
#include "engine/layer.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/mount_place.h"
#include "platform/mounts.h"
#include "service/worker/query_views.h"
#include "service/worker/status_reply.h"
#include "service/sync/sync_loop.h"
#include "service/sync/volume_root.h"
#include "service/worker/volume_status.h"
#include "service/sync/watch_start.h"
#include "base/utf8.h"

namespace vorna::service {

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

Json optional_ms(const std::optional<double>& v) { return v ? finite_or_null(*v) : Json(nullptr); }

// The listing job of an incremental apply: the registration's budget keys
// (not registered with the budget again) and degree.
engine::CollectionJob apply_job(const engine::VolumeInfo& info, const VolumeSync& sync) {
  engine::CollectionJob job;
  if (info.disks.empty()) {
    job.budget_keys.push_back(engine::BudgetKey{1, info.volume_id});
  } else {
    for (uint32_t disk : info.disks) job.budget_keys.push_back(engine::BudgetKey{0, disk});
  }
  job.parallelism = info.degree == 0 ? 1 : info.degree;
  job.cancel = sync.cancel_flag();
  job.superseded = sync.rescan_queued_flag();
  job.enumerate_by_path = info.no_hardlinks;
  // New subtrees bigger than the queue's bound are collected with the
  // whole volume, as that many queued changes would be.
  job.max_entries = sync.max_pending_events;
  return job;
}

struct Applied {
  engine::VolumeView view;  // as published
  Json report;              // the keys of its kind
  bool rescanned = false;
  bool published = true;       // false: nothing changed, the view was current already
  bool root_is_mount = false;  // what a re-collection saw of the root
  uint64_t failed_relists = 0;  // folder listings that failed
};

std::expected<Applied, std::string> recollect(WorkerState& state, VolumeSync& sync, CommitCarry& carry,
                                             bool root_is_mount) {
  engine::Engine& engine = state.engine();
  engine::RegisterOptions options;
  options.cancel = sync.cancel_flag();
  // A restarted watch has only its root's watch: the collection adds the
  // others as it opens each folder.
  WatchFolderHook hook(sync);
  // A root that is no longer a mount's root ends the collection before
  // anything is published, as the volume's removal would.
  RootMountHook root_hook(&hook, root_is_mount, &sync);
  options.folder_hook = &root_hook;
  auto registered = engine.register_volume(sync.mount, options);
  if (root_hook.detached()) return std::unexpected(std::string(root_detached_text));
  if (!registered) return std::unexpected(std::move(registered.error()));
  sync.collected_as(registered->volume.volume_id);
  // Every folder was just read; those whose read failed for a passing
  // reason are owed a listing.
  carry.relist_owed = std::move(registered->retry_folders);
  Applied a;
  a.rescanned = true;
  a.root_is_mount = root_hook.root_is_mount();
  const auto now = find_volume_view(state.current_view()->views, sync);
  if (now && now->generation == registered->generation) {
    a.view = *now;
  } else {
    a.view = engine::Layer::create(registered->snapshot);
    a.view.generation = registered->generation;
  }
  a.report["index_ms"] = finite_or_null(registered->elapsed_ms);
  return a;
}

// Where the root of a volume whose root is a mount's root lies now. Not a
// mount's root any more: the volume is gone (root_detached_text). A look-up
// that fails while the mount table still lists the root (a folder above it
// closed to this user) is a volume out of reach for now
// (root_unreachable_text), not a detached one.
// A look-up that failed for want of descriptors or memory says nothing of
// the mount either: out of reach for now, tried again.
std::expected<platform::MountPlace, std::string_view> mounted_root(const std::string& mount) {
  const auto shortage = [](int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; };
  auto place = platform::mount_place(mount);
  if (place && place->mount_root != false) return *place;
  if (!place) {
    if (shortage(place.error().err)) return std::unexpected(root_unreachable_text);
    const auto table = platform::read_mount_table(platform::FsRoot{});
    if (!table && shortage(table.error().err)) return std::unexpected(root_unreachable_text);
    if (table && platform::lists_mount_point(*table, mount)) return std::unexpected(root_unreachable_text);
  }
  return std::unexpected(root_detached_text);
}

std::expected<Applied, std::string> apply_incrementally(WorkerState& state, VolumeSync& sync,
                                                        engine::VolumeView view, ChangeBatch& batch,
                                                        CommitCarry& carry, bool root_is_mount) {
  engine::Engine& engine = state.engine();
  const auto info = engine.volume_info(view.snapshot->volume_id);
  if (!info) return std::unexpected(std::string(unregistered_text));
  // The root is read before and after the listings: a mount detached in
  // between, even one mounted again since, shows as another place.
  std::optional<platform::MountPlace> before;
  if (root_is_mount) {
    const auto place = mounted_root(sync.mount);
    if (!place) return std::unexpected(std::string(place.error()));
    before = *place;
  }
  engine::CollectionJob job = apply_job(*info, sync);
  // Every folder listed is shown to the watch: one whose watch could not be
  // added when it appeared (out of descriptors or kernel memory) gets it
  // with the listing that is retried for it.
  WatchFolderHook hook(sync);
  job.folder_hook = &hook;
  // Taken, not copied; the folders owed a listing join the batch's tree.
  engine::ChangeSet changes = std::move(static_cast<engine::ChangeSet&>(batch));
  for (const std::string& owed : carry.relist_owed) changes.add_folder(owed);
  for (;;) {
    engine::ApplyOutcome out = apply_changes(view.snapshot, view.layer, changes, job, engine.budget());
    if (out.cancelled) return std::unexpected(std::string(apply_cancelled_text));
    if (out.over_bound) return recollect(state, sync, carry, root_is_mount);
    if (before) {
      const auto now = mounted_root(sync.mount);
      if (!now) return std::unexpected(std::string(now.error()));
      if (!same_mounted_root(*before, *now)) return std::unexpected(std::string(root_detached_text));
    }
    // Nothing changed (the owed folders failed again, say): the published
    // view stands, and clients paging it go on undisturbed.
    auto published = out.changed ? engine.publish_layer(view.snapshot, out.view.layer)
                                 : std::expected<engine::VolumeView, engine::PublishRefusal>(
                                       find_volume_view(state.current_view()->views, sync).value_or(view));
    if (published) {
      carry.relist_owed = std::move(out.relist_owed);
      Applied a;
      a.published = out.changed;
      a.view = std::move(*published);
      a.report["relisted_dirs"] = out.relisted_dirs;
      a.report["new_subtrees"] = out.new_subtrees;
      a.report["carried_nodes"] = out.carried_nodes;
      a.report["removed_nodes"] = out.removed_nodes;
      a.report["added_nodes"] = out.added_nodes;
      a.report["failed_relists"] = out.failed_relists;
      a.failed_relists = out.failed_relists;
      a.report["io_ms"] = finite_or_null(out.io_ms);
      a.report["apply_ms"] = finite_or_null(out.apply_ms);
      return a;
    }
    if (published.error() == engine::PublishRefusal::exhausted) {
      return std::unexpected(std::string(engine::exhausted_text));
    }
    // The volume was published again while this batch was applied (a
    // re-collection or compaction): the batch goes over the newer view.
    auto newer = find_volume_view(state.current_view()->views, sync);
    if (!newer) return recollect(state, sync, carry, root_is_mount);
    view = std::move(*newer);
  }
}

bool is_folder(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(std::filesystem::path(path), ec);
}

}  // namespace

std::expected<engine::VolumeView, std::string> apply_batch(WorkerState& state, VolumeSync& sync,
                                                          engine::VolumeView from, const ChangeBatch& batch,
                                                          CommitCarry& carry) {
  // The newest entry of the mount is the volume followed now.
  const bool root_is_mount = state.volumes().newest_root_is_mount(sync.mount);
  ChangeBatch taken = batch;
  auto applied = apply_incrementally(state, sync, std::move(from), taken, carry, root_is_mount);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return std::move(applied->view);
}

std::optional<engine::VolumeView> find_volume_view(std::span<const engine::VolumeView> views,
                                                   const VolumeSync& sync) {
  const engine::VolumeView* found = find_volume_view(views, sync.mount, sync.volume_id());
  if (!found) return std::nullopt;
  return *found;
}

void commit_apply(WorkerState& state, size_t index, VolumeSync& sync, ChangeBatch batch,
                  CommitCarry& carry) {
  VolumeTable& volumes = state.volumes();
  volumes.set_sync_if_ready(index, batch.rescan ? SyncState::rescanning : SyncState::applying);
  const bool root_is_mount = volumes.root_is_mount(index);
  VolumeSync::Registration registration(sync);
  const auto t0 = Clock::now();

  std::expected<Applied, std::string> applied = std::unexpected(std::string());
  auto view = find_volume_view(state.current_view()->views, sync);
  if (batch.rescan || !view) {
    applied = recollect(state, sync, carry, root_is_mount);
  } else {
    applied = apply_incrementally(state, sync, std::move(*view), batch, carry, root_is_mount);
  }

  registration.release();
  const auto t_applied = Clock::now();
  const double total_ms = ms_between(t0, t_applied);
  if (!applied && applied.error() == root_detached_text && sync.found_away()) {
    // Found before the device handling: the volume is away until it returns.
    platform::log_line(printable(sync.mount) + " " + std::string(root_detached_text));
  }
  if (!applied && applied.error() == root_unreachable_text) {
    // Still mounted, but out of reach: the watch is stopped, so that the
    // sync loop tries the root again until it can be watched, and the
    // re-collection that follows brings in what this batch held.
    platform::log_line(printable(sync.mount) + " " + std::string(root_unreachable_text));
    sync.stop_watch();
  }
  const bool offline = sync.offline();

  if (!applied && applied.error() == apply_cancelled_text && !sync.cancelled() && sync.rescan_queued()) {
    // Stopped for the re-collection now queued, which reads every folder
    // anyway: nothing failed, and the loop takes that up next.
    volumes.apply_superseded(index);
    return;
  }

  if (applied) {
    if (applied->rescanned) {
      publish_view(state);
    } else if (applied->published) {
      (void)refresh_query_view(state);
    }
  }
  const double published_ms = platform::unix_now_ms_fraction();
  const double private_mb = applied ? read_private_mb(state) : 0.0;
  const double view_ms = ms_between(t_applied, Clock::now());
  const uint64_t pending = pending_event_count(sync);

  if (!applied) {
    const bool folder = !offline && is_folder(sync.mount);
    volumes.apply_failed(index, offline, folder, applied.error());
    // A full re-collection that is owed stays owed: the changes it stands
    // for were never recorded anywhere else.
    if (batch.rescan && !offline && !sync.stop_requested()) enqueue_rescan(sync);
    return;
  }

  const engine::Layer& layer = *applied->view.layer;
  Json report = std::move(applied->report);
  report["at_ms"] = platform::unix_now_ms();
  report["generation"] = applied->view.generation;
  report["events"] = batch.events;
  report["rescanned"] = applied->rescanned;
  report["total_ms"] = finite_or_null(total_ms);
  report["view_ms"] = finite_or_null(view_ms);
  report["private_mb_old_and_new"] = finite_or_null(private_mb);
  report["delta_added"] = layer.live_added;
  report["delta_dead"] = layer.dead_count;
  report["needs_compaction"] = layer.needs_compaction;

  std::optional<Json> trace;
  if (state.trace()) {
    trace = Json{{"first", optional_ms(batch.first)},
                 {"last", optional_ms(batch.last)},
                 {"drained", finite_or_null(batch.drained)},
                 {"published", finite_or_null(published_ms)},
                 {"events", batch.events},
                 {"apply_ms", report.contains("apply_ms") ? report["apply_ms"] : Json(nullptr)},
                 {"total_ms", report["total_ms"]},
                 {"rescanned", applied->rescanned},
                 {"needs_compaction", layer.needs_compaction}};
  }

  AppliedBatch done;
  done.view = std::move(applied->view);
  done.rescanned = applied->rescanned;
  done.root_is_mount = applied->root_is_mount;
  done.failed_relists = applied->failed_relists;
  done.checked_ms = batch.drained_ms;
  done.pending_events = pending;
  done.report = std::move(report);
  done.trace = std::move(trace);
  volumes.applied(index, std::move(done));
}

}  // namespace vorna::service
