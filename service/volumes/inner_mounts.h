// service/volumes/inner_mounts.h: following file systems mounted and
// unmounted inside a watched volume.
//
// A collection never enters another mount: the folder a file system is
// mounted on is left out of its parent's listing. The change watch hears
// nothing when a mount comes or goes, so the device thread compares the
// mount table with the one it read before and, for each mount point whose
// mounts changed inside a watched volume, has the volume's sync thread list
// the folder holding it again, as a first collection would see it now:
//   - mounted on: the folder and everything the index held below it leave;
//   - uncovered: the folder is watched with every folder below it, then read
//     whole, so that what it holds appears and later changes in it are heard.
// The table names each mount point by the path it had when it was read. A
// folder renamed above a point since then has moved it; when the point
// changes before the table is read again, the folder that held it is
// looked for where the index has it now, by its identity, and followed
// there (MovedHolder).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/snapshot.h"
#include "platform/dir_list.h"
#include "platform/mounts.h"
#include "service/worker/worker.h"

namespace vorna::service {

// The mount points (as the kernel shows them) whose mounts differ between
// two readings of the mount table: a mount made, removed or replaced there.
// Each once, sorted.
[[nodiscard]] std::vector<std::string> changed_mount_points(const std::vector<platform::MountEntry>& before,
                                                            const std::vector<platform::MountEntry>& after);

// The mount points (as roots, "/"-ended) at which the file system on top
// differs between two readings of the mount table: one mounted over what
// was there, or the one on top unmounted so that one below shows again. A
// point with no mount left is not among them. Sorted.
[[nodiscard]] std::vector<std::string> tops_replaced(const std::vector<platform::MountEntry>& before,
                                                     const std::vector<platform::MountEntry>& after);

// The path of `mount_point` relative to the volume root `root` ("/"-ended),
// no trailing '/'; none unless it lies strictly below the root.
//   ("/v/", "/v/a/b") -> "a/b"     ("/", "/v") -> "v"
//   ("/v/", "/v") -> none          ("/v/", "/vw/a") -> none
[[nodiscard]] std::optional<std::string> point_in_volume(std::string_view root, std::string_view mount_point);

// Notes in every watched volume's record the mount points of `table` that
// lie inside it, and `read_again`, which has the device thread read the
// table again: a folder renamed above one of them moves the mount without a
// mount event (VolumeSync::folder_renamed).
void note_inner_mounts(WorkerState& state, const std::vector<platform::MountEntry>& table,
                       const std::function<void()>& read_again);

// The identity of the folder holding each mount point of `table` that lies
// inside a watched volume, below a folder of it on the volume's own mount,
// keyed by the point as the table names it. Read just after the table, so
// that the holder can be told from another folder at its path later.
using InnerHolders = std::map<std::string, platform::FolderIdentity>;
[[nodiscard]] InnerHolders inner_mount_holders(WorkerState& state, const std::vector<platform::MountEntry>& table);

// A mount point that changed while the folder that held it was no longer
// at the path the table named (it was renamed above the point before the
// table was read again): the change is followed once the holder is found.
struct MovedHolder {
  std::string volume;                // the watched volume's mount
  std::string name;                  // the point's last component
  platform::FolderIdentity holder;   // as read with the table
  std::chrono::steady_clock::time_point since;
  uint64_t looked_at = 0;            // the generation of the view last searched
  // The folders of the volume's snapshot with the holder's inode, found
  // once per snapshot: a new generation adds a layer, not a snapshot.
  std::weak_ptr<const engine::Snapshot> searched;
  std::vector<engine::EntryId> in_snapshot;
};

// How long a moved holder is looked for: the index has it at its new place
// once the volume's sync thread has applied the rename.
inline constexpr auto moved_holder_search = std::chrono::seconds(30);

// Queues, for every watched volume that holds one of `points` on its own
// mount, the listing of the folder that holds it; a folder there that is no
// mount's root now is watched, with every folder below it, and queued to be
// read whole. A point of `kept` (read with the table before) whose holder
// is no longer at its path is added to `moved`. Runs on the device thread.
void follow_inner_mounts(WorkerState& state, const std::vector<std::string>& points,
                         const InnerHolders& kept = {}, std::vector<MovedHolder>* moved = nullptr);

// Drops from `moved` the points that the table read since shows below their
// holder still (`holders`, read with it): the mount moved with its folder,
// and the table's own change there is followed already.
void forget_moved_still_mounted(std::vector<MovedHolder>& moved, const InnerHolders& holders);

// Looks for each of `moved` in its volume's published view, once per
// generation: a folder of the index with the holder's inode that has the
// holder's identity on disk is where the holder is now, and the point below
// it is followed there (follow_inner_mounts). Found ones, those of volumes
// no longer watched and those looked for longer than moved_holder_search
// leave `moved`. Runs on the device thread.
void find_moved_holders(WorkerState& state, std::vector<MovedHolder>& moved);

}  // namespace vorna::service
