#include "service/volumes/inner_mounts.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <tuple>
#include <utility>

#include "engine/layer.h"
#include "engine/volume.h"
#include "platform/mount_place.h"
#include "service/sync/commit.h"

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
bool on_mount_of(const platform::MountPlace& root, uint64_t device, uint64_t mount_id) {
  return device == root.device && (mount_id == 0 || root.mount_id == 0 || mount_id == root.mount_id);
}

bool on_volume_mount(const platform::MountPlace& root, const std::string& path) {
  const auto place = platform::mount_place(path);
  return place && on_mount_of(root, place->device, place->mount_id);
}

// The identity of the folder at `path` now (links followed on the way, not
// at the end); none when it cannot be read.
std::optional<platform::FolderIdentity> identity_at(const std::string& path) {
  auto dir = platform::open_folder(path, false);
  if (!dir) return std::nullopt;
  auto id = platform::identify_folder(*dir);
  if (!id) return std::nullopt;
  return *id;
}

bool same_folder(const platform::FolderIdentity& a, const platform::FolderIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.birth_time == b.birth_time;
}

// The folders of `view` whose file id is the holder's inode, as paths
// relative to the root (on-disk names). The snapshot is read whole once per
// snapshot (`m` keeps what it found), the layer at each look.
std::vector<std::string> folders_with_file_id(const engine::VolumeView& view, MovedHolder& m) {
  std::vector<std::string> out;
  const uint64_t inode = m.holder.inode;
  if (inode == 0) return out;
  const engine::Snapshot& s = *view.snapshot;
  const engine::Layer& l = *view.layer;
  if (m.searched.lock() != view.snapshot) {
    m.searched = view.snapshot;
    m.in_snapshot.clear();
    for (uint32_t i = 1; i < s.entry_count(); ++i) {
      const engine::SnapshotEntry& e = s.entries[i];
      if (e.is_dir && s.objects[engine::to_index(e.object)].file_id == inode) m.in_snapshot.push_back(engine::EntryId{i});
    }
  }
  for (const engine::EntryId e : m.in_snapshot) {
    if (!l.is_removed(e)) out.push_back(engine::entry_disk_rel_path(s, l, e));
  }
  for (uint32_t i = 0; i < l.added.size(); ++i) {
    const engine::AddedEntry& a = l.added[i];
    if (a.alive && a.is_dir && a.file_id == inode) {
      out.push_back(engine::entry_disk_rel_path(s, l, engine::layer_entry(i)));
    }
  }
  return out;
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

InnerHolders inner_mount_holders(WorkerState& state, const std::vector<platform::MountEntry>& table) {
  InnerHolders out;
  for (const Followed& v : watched_volumes(state)) {
    std::optional<platform::MountPlace> root;
    for (const platform::MountEntry& m : table) {
      const auto rel = point_in_volume(v.mount, m.mount_point);
      // The root holds its points wherever folders move.
      if (!rel || parent_of(*rel).empty()) continue;
      if (!root) {
        auto place = platform::mount_place(v.mount);
        if (!place) break;
        root = *place;
      }
      const std::string holder = absolute_in(v.mount, parent_of(*rel));
      if (!on_volume_mount(*root, holder)) continue;
      if (auto id = identity_at(holder)) out.insert_or_assign(m.mount_point, *id);
    }
  }
  return out;
}

void follow_inner_mounts(WorkerState& state, const std::vector<std::string>& points, const InnerHolders& kept,
                         std::vector<MovedHolder>* moved) {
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
      const auto was = kept.find(point);
      if (moved && was != kept.end() && on_mount_of(*root, was->second.device, was->second.mount_id)) {
        // The folder that held the point is elsewhere now: what changed
        // there is followed once it is found.
        const auto now = identity_at(absolute_in(v.mount, holder));
        if (!now || !same_folder(*now, was->second)) {
          moved->push_back({v.mount, rel->substr(holder.empty() ? 0 : holder.size() + 1), was->second,
                            std::chrono::steady_clock::now(), 0});
        }
      }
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

void forget_moved_still_mounted(std::vector<MovedHolder>& moved, const InnerHolders& holders) {
  std::erase_if(moved, [&](const MovedHolder& m) {
    return std::any_of(holders.begin(), holders.end(), [&](const auto& h) {
      const auto& [point, holder] = h;
      const size_t cut = point.rfind('/');
      return same_folder(holder, m.holder) && cut != std::string::npos &&
             std::string_view(point).substr(cut + 1) == m.name;
    });
  });
}

void find_moved_holders(WorkerState& state, std::vector<MovedHolder>& moved) {
  if (moved.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto views = state.current_view();
  std::erase_if(moved, [&](MovedHolder& m) {
    auto sync = state.find_sync_record(m.volume);
    if (!sync || sync->offline() || sync->watch_limit_hit() || sync->stop_requested()) return true;
    if (now - m.since > moved_holder_search) return true;
    const auto view = find_volume_view(views->views, *sync);
    // The index changes only when a view is published: one search each.
    if (!view || view->generation == m.looked_at) return false;
    m.looked_at = view->generation;
    for (const std::string& rel : folders_with_file_id(*view, m)) {
      const auto id = identity_at(absolute_in(m.volume, rel));
      if (!id || !same_folder(*id, m.holder)) continue;
      follow_inner_mounts(state, {absolute_in(m.volume, rel + "/" + m.name)});
      return true;
    }
    return false;
  });
}

}  // namespace vorna::service
