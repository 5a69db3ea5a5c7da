#include "service/volumes/inner_mounts.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "engine/volume.h"
#include "platform/mount_place.h"

namespace vorna::service {

namespace {

// A mount as compared between two readings: where, which file system and
// which part of it.
using MountKey = std::tuple<std::string, uint32_t, uint32_t, std::string, std::string, std::string>;

std::vector<MountKey> keys_of(const std::vector<platform::MountEntry>& table) {
  std::vector<MountKey> out;
  out.reserve(table.size());
  for (const platform::MountEntry& m : table) {
    out.emplace_back(m.mount_point, m.dev_major, m.dev_minor, m.fs_root, m.fs_type, m.source);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string parent_of(const std::string& rel) {
  const size_t cut = rel.rfind('/');
  return cut == std::string::npos ? std::string() : rel.substr(0, cut);
}

std::string absolute_in(const std::string& root, const std::string& rel) {
  return rel.empty() ? root : root + rel;
}

// Whether `path` is reached on the mount of the volume root `root`, so that
// the volume's index holds it (a folder inside a mount below the root is
// another volume's, or none's).
bool on_volume_mount(const platform::MountPlace& root, const std::string& path) {
  const auto place = platform::mount_place(path);
  if (!place || place->device != root.device) return false;
  return place->mount_id == 0 || root.mount_id == 0 || place->mount_id == root.mount_id;
}

struct Followed {
  std::string mount;
  std::shared_ptr<VolumeSync> sync;
};

// The watched volumes, the newest entry of each mount.
std::vector<Followed> watched_volumes(WorkerState& state) {
  const std::vector<std::string> mounts = state.volumes().read([](const std::vector<VolumeStatus>& table) {
    std::vector<std::string> out;
    for (const VolumeStatus& s : table) {
      if (std::find(out.begin(), out.end(), s.mount) == out.end()) out.push_back(s.mount);
    }
    return out;
  });
  std::vector<Followed> out;
  for (const std::string& m : mounts) {
    auto sync = state.find_sync_record(m);
    if (!sync || sync->offline() || sync->watch_limit_hit() || sync->stop_requested()) continue;
    out.push_back({m, std::move(sync)});
  }
  return out;
}

}  // namespace

std::vector<std::string> changed_mount_points(const std::vector<platform::MountEntry>& before,
                                              const std::vector<platform::MountEntry>& after) {
  const std::vector<MountKey> a = keys_of(before), b = keys_of(after);
  std::vector<MountKey> changed;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(changed));
  std::set<std::string> points;
  for (const MountKey& k : changed) points.insert(std::get<0>(k));
  return {points.begin(), points.end()};
}

std::vector<std::string> tops_replaced(const std::vector<platform::MountEntry>& before,
                                       const std::vector<platform::MountEntry>& after) {
  // The last mount of a point is the one on top of it.
  auto tops = [](const std::vector<platform::MountEntry>& table) {
    std::map<std::string, MountKey> out;
    for (const platform::MountEntry& m : table) {
      out.insert_or_assign(m.mount_point,
                           MountKey(m.mount_point, m.dev_major, m.dev_minor, m.fs_root, m.fs_type, m.source));
    }
    return out;
  };
  const auto was = tops(before), now = tops(after);
  std::vector<std::string> out;
  for (const auto& [point, top] : now) {
    const auto at = was.find(point);
    if (at != was.end() && at->second != top) out.push_back(engine::root_of_mount_point(point));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<std::string> point_in_volume(std::string_view root, std::string_view mount_point) {
  if (root.empty() || root.back() != '/') return std::nullopt;
  std::string_view rel = mount_point;
  if (!rel.starts_with(root)) return std::nullopt;
  rel.remove_prefix(root.size());
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  if (rel.empty()) return std::nullopt;
  return std::string(rel);
}

void note_inner_mounts(WorkerState& state, const std::vector<platform::MountEntry>& table,
                       const std::function<void()>& read_again) {
  for (const Followed& v : watched_volumes(state)) {
    std::vector<std::string> points;
    for (const platform::MountEntry& m : table) {
      if (auto rel = point_in_volume(v.mount, m.mount_point)) points.push_back(std::move(*rel));
    }
    v.sync->note_inner_mounts(std::move(points), read_again);
  }
}

void follow_inner_mounts(WorkerState& state, const std::vector<std::string>& points) {
  if (points.empty()) return;
  for (const Followed& v : watched_volumes(state)) {
    std::set<std::string> holders, uncovered;
    std::optional<platform::MountPlace> root;
    for (const std::string& point : points) {
      const auto rel = point_in_volume(v.mount, point);
      if (!rel) continue;
      if (!root) {
        auto place = platform::mount_place(v.mount);
        if (!place) break;  // the root itself is away: the device handling sees to it
        root = *place;
      }
      const std::string holder = parent_of(*rel);
      if (!on_volume_mount(*root, absolute_in(v.mount, holder))) continue;
      holders.insert(holder);
      const std::string folder = absolute_in(v.mount, *rel);
      const auto place = platform::mount_place(folder);
      std::error_code ec;
      const bool folder_now = std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec));
      if (folder_now && place && place->mount_root == false && on_volume_mount(*root, folder)) {
        uncovered.insert(*rel);
      }
    }
    if (holders.empty()) continue;

    std::vector<QueuedChange> changes;
    for (const std::string& h : holders) changes.push_back({QueuedChange::Kind::folder, h, {}});
    enqueue_changes(*v.sync, std::move(changes));
    // The uncovered folders were never watched, or not since they were
    // covered: the watch takes each up as a folder just made, watching it
    // and every folder below before it hands it over to be read whole.
    for (const std::string& u : uncovered) v.sync->watch_take_up(u);
  }
}

}  // namespace vorna::service
