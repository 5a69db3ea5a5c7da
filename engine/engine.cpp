#include "engine/engine.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/path.h"
#include "engine/query_view.h"
#include "platform/log.h"
#include "base/utf8.h"

namespace vorna::engine {

namespace {

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0;
  return std::chrono::duration<double, std::milli>(now - start).count();
}

// A different medium behind a known identity (a volume without a GUID path
// recognised by its root, or a reformatted one).
bool medium_changed(const VolumeInfo& old, const VolumeInfo& fresh) {
  return old.serial != fresh.serial || old.fs_name != fresh.fs_name || old.label != fresh.label ||
         old.disks != fresh.disks;
}

}  // namespace

bool same_volume(const VolumeInfo& a, const VolumeInfo& b) noexcept {
  if (a.guid_path && b.guid_path) return ascii_iequal(*a.guid_path, *b.guid_path);
  return same_root(a.root, b.root);
}

Engine::Engine(GenerationRange range, VolumeProbe probe)
    : probe_(std::move(probe)), generation_end_(range.end) {
  auto empty = std::make_shared<PublishedState>();
  empty->generation = range.first;
  view_ = build_query_view(*empty);
  state_ = std::move(empty);
}

std::expected<std::unique_ptr<Engine>, std::string> Engine::create(GenerationRange range,
                                                                   VolumeProbe probe) {
  if (range.first >= range.end) return std::unexpected(std::string("invalid generation range"));
  if (!probe) probe = [](std::string_view path) { return probe_volume(path); };
  return std::unique_ptr<Engine>(new Engine(range, std::move(probe)));
}

std::shared_ptr<const PublishedState> Engine::current() const {
  std::shared_lock lock(state_mu_);
  return state_;
}

QueryViewRef Engine::current_view() const {
  std::shared_lock lock(state_mu_);
  return view_;
}

void Engine::on_replaced_view(ReplacedViewHook hook) {
  std::unique_lock lock(state_mu_);
  replaced_hook_ = std::move(hook);
}

std::optional<VolumeInfo> Engine::volume_info(uint32_t volume_id) const {
  std::lock_guard lock(registry_mu_);
  if (volume_id == 0 || volume_id > registry_.size()) return std::nullopt;
  return registry_[volume_id - 1];
}

void Engine::note_exhausted() {
  if (!exhausted_.exchange(true, std::memory_order_acq_rel)) {
    platform::log_line(std::string(exhausted_text) + " (last generation " +
                       std::to_string(generation_end_) + ")");
  }
}

std::expected<VolumeView, PublishRefusal> Engine::publish_locked(
    const std::function<VolumeView(uint64_t)>& make, const Replaces& replaces,
    const std::function<bool(const PublishedState&)>& guard) {
  // The old state and view are released after the lock, so that dropping
  // the last reference to a large snapshot never happens under it.
  std::shared_ptr<const PublishedState> old;
  QueryViewRef old_view;
  VolumeView view;
  {
    std::unique_lock lock(state_mu_);
    if (guard && !guard(*state_)) return std::unexpected(PublishRefusal::superseded);
    const uint64_t g = state_->generation;
    if (g == UINT64_MAX || g >= generation_end_) {
      lock.unlock();
      note_exhausted();
      return std::unexpected(PublishRefusal::exhausted);
    }
    view = make(g + 1);
    auto next = std::make_shared<PublishedState>();
    next->generation = g + 1;
    next->views.reserve(state_->views.size() + 1);
    for (const VolumeView& v : state_->views) {
      if (!replaces(v)) next->views.push_back(v);
    }
    next->views.push_back(view);
    // Copies references only; built before anything is swapped, so that a
    // view that cannot be numbered publishes nothing.
    QueryViewRef next_view = build_query_view(*next);
    if (replaced_hook_) replaced_hook_(view_);
    old_view = std::exchange(view_, std::move(next_view));
    old = std::exchange(state_, std::move(next));
  }
  return view;
}

std::vector<std::string> Engine::vacated_roots(const VolumeInfo& volume, std::string_view new_root) {
  std::vector<std::string> vacated;
  const auto state = current();
  for (const VolumeView& v : state->views) {
    if (v.snapshot->volume_id != volume.volume_id || same_root(v.snapshot->root, new_root)) continue;
    // The folder still lies on this volume (a second mount of the same file
    // system, another subvolume with the same UUID, a folder below the
    // root): both views stay, as registered.
    auto there = probe_(v.snapshot->root);
    if (there && same_volume(*there, volume)) continue;
    vacated.push_back(v.snapshot->root);
  }
  return vacated;
}

std::expected<Registration, std::string> Engine::register_volume(std::string_view path,
                                                                 const RegisterOptions& options) {
  std::error_code ec;
  if (path.empty() || !std::filesystem::is_directory(std::filesystem::path(path), ec)) {
    return std::unexpected("폴더가 아닙니다: " + std::string(path));
  }
  const auto start = std::chrono::steady_clock::now();

  // The probe reads /proc, /sys and the block device, so it runs with no
  // lock held and registrations of other volumes never wait for it. Only
  // matching it against the registry takes the lock, so that two threads
  // registering one volume still agree on its id. The ticket, taken before
  // probing, orders probes that finish out of order.
  const uint64_t ticket = probe_tickets_.fetch_add(1, std::memory_order_relaxed) + 1;
  auto probed = probe_(path);
  if (!probed) return std::unexpected(std::move(probed.error()));
  VolumeInfo volume;
  std::optional<VolumeInfo> replaced;
  {
    std::lock_guard lock(registry_mu_);
    uint32_t id = 0;
    for (size_t i = 0; i < registry_.size(); ++i) {
      VolumeInfo& entry = registry_[i];
      if (!same_volume(entry, *probed)) continue;
      id = entry.volume_id;
      // The record follows the newest probe: a different medium behind the
      // same root, or the same volume mounted elsewhere now, must not keep
      // the first probe's disks, degree and hard-link flag for ever. A
      // probe that began before the stored one is the older reading.
      if (ticket > probed_with_[i]) {
        if (medium_changed(entry, *probed)) replaced = entry;
        probed->volume_id = id;
        entry = std::move(*probed);
        probed_with_[i] = ticket;
      }
      break;
    }
    if (id == 0) {
      id = static_cast<uint32_t>(registry_.size() + 1);
      probed->volume_id = id;
      registry_.push_back(std::move(*probed));
      probed_with_.push_back(ticket);
    }
    volume = registry_[id - 1];
  }
  if (replaced) {
    platform::log_line("볼륨 매체가 바뀌었습니다: " + printable(volume.root) + " (레이블 \"" + printable(replaced->label) +
                       "\" → \"" + printable(volume.label) + "\", 일련번호 " + std::to_string(replaced->serial) +
                       " → " + std::to_string(volume.serial) + ", " + printable(replaced->fs_name) + " → " +
                       printable(volume.fs_name) + ")");
  }

  uint64_t parallelism = options.parallelism.value_or(volume.degree);
  if (parallelism == 0) parallelism = 1;
  const bool by_path = options.enumerate_by_path.value_or(volume.no_hardlinks);

  CollectionJob job;
  if (volume.disks.empty()) {
    job.budget_keys.push_back(BudgetKey{1, volume.volume_id});
  } else {
    for (uint32_t disk : volume.disks) job.budget_keys.push_back(BudgetKey{0, disk});
  }
  budget_.register_limit(job.budget_keys, parallelism);
  job.parallelism = parallelism;
  job.progress = options.progress;
  job.cancel = options.cancel;
  job.enumerate_by_path = by_path;
  job.skip_reparse_points = options.skip_reparse_points;
  job.folder_hook = options.folder_hook;
  // The names are normalised on a thread of their own while the walk goes
  // on, so that the build after it only joins them.
  KeyFeed keys;
  job.batch_hook = &keys;

  CollectedVolume collected = collect_volume(path, job, budget_);
  if (collected.cancelled) return std::unexpected(std::string("수집이 취소되었습니다"));
  if (auto fits = check_snapshot_limits(collected, options.limits); !fits)
    return std::unexpected(std::move(fits.error()));
  std::vector<std::string> retry_folders = std::move(collected.retry_folders);
  std::shared_ptr<Snapshot> built;
  try {
    built = std::make_shared<Snapshot>(
        build_snapshot(std::move(collected), volume.volume_id, keys.finish()));
  } catch (const std::length_error&) {
    // The normalised keys can outgrow the 32-bit offsets even when the names
    // fit; that is known only once they are built.
    return std::unexpected(std::string("볼륨의 이름 키가 너무 깁니다 (한도 4 GiB)"));
  }
  const double elapsed_ms = ms_since(start);

  const std::vector<std::string> vacated = vacated_roots(volume, built->root);
  const uint32_t id = volume.volume_id;
  const std::string root = built->root;
  auto replaces = [&](const VolumeView& v) {
    const Snapshot& s = *v.snapshot;
    // Whatever was published for this folder is gone from it now, whichever
    // volume it came from.
    if (same_root(s.root, root)) return true;
    if (s.volume_id != id) return false;
    for (const std::string& r : vacated) {
      if (same_root(s.root, r)) return true;
    }
    return false;
  };
  auto make = [&](uint64_t generation) {
    built->generation = generation;  // not yet shared: no reader sees it change
    return Layer::create(std::move(built));
  };
  auto published = publish_locked(make, replaces, {});
  if (!published) return std::unexpected(std::string(exhausted_text));

  Registration r;
  r.volume = std::move(volume);
  r.snapshot = published->snapshot;
  r.generation = published->generation;
  r.parallelism = parallelism;
  r.elapsed_ms = elapsed_ms;
  r.enumerate_by_path = by_path;
  r.retry_folders = std::move(retry_folders);
  return r;
}

std::expected<VolumeView, PublishRefusal> Engine::publish_layer(
    std::shared_ptr<const Snapshot> snapshot, std::shared_ptr<const Layer> layer) {
  const std::string root = snapshot->root;
  // The layer was built over what its caller read some time ago; a
  // registration since then replaced that snapshot (at this root, or at
  // another root the volume came back under, which drops this one), and
  // publishing now would put the older tree back.
  auto guard = [&](const PublishedState& s) {
    for (const VolumeView& v : s.views) {
      if (same_root(v.snapshot->root, root)) return v.snapshot == snapshot;
    }
    return snapshot->generation == 0;  // never published: a volume's first view
  };
  auto make = [&](uint64_t generation) {
    return VolumeView{std::move(snapshot), std::move(layer), generation};
  };
  auto replaces = [&](const VolumeView& v) { return same_root(v.snapshot->root, root); };
  return publish_locked(make, replaces, guard);
}

std::expected<VolumeView, PublishRefusal> Engine::publish_snapshot(Snapshot&& rebuilt,
                                                                   uint64_t replaces_generation) {
  auto snapshot = std::make_shared<Snapshot>(std::move(rebuilt));
  const std::string root = snapshot->root;
  auto guard = [&](const PublishedState& s) {
    for (const VolumeView& v : s.views) {
      if (same_root(v.snapshot->root, root) && v.generation == replaces_generation &&
          v.snapshot->volume_id == snapshot->volume_id)
        return true;
    }
    return false;
  };
  auto make = [&](uint64_t generation) {
    snapshot->generation = generation;
    return Layer::create(std::move(snapshot));
  };
  auto replaces = [&](const VolumeView& v) { return same_root(v.snapshot->root, root); };
  return publish_locked(make, replaces, guard);
}

}  // namespace vorna::engine
