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
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Queues, for every watched volume that holds one of `points` on its own
// mount, the listing of the folder that holds it; a folder there that is no
// mount's root now is watched, with every folder below it, and queued to be
// read whole. Runs on the device thread.
void follow_inner_mounts(WorkerState& state, const std::vector<std::string>& points);

}  // namespace vorna::service
