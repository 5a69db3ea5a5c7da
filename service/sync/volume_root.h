// service/sync/volume_root.h: telling a volume's root from the folder that a
// detached mount leaves behind.
//
// Once a volume's mount is detached (lazily, or while a listing runs), its
// mount point is an ordinary, usually empty, folder of the file system
// below, and listing it as the volume's root would publish an empty
// volume. A root that was a mount's root when the volume was collected must
// still be one, on the same mount, when a listing of it is merged or a
// re-collection of it is published; otherwise the volume has gone away.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/collect.h"
#include "platform/mount_place.h"
#include "service/worker/sync_record.h"

namespace vorna::service {

// watch_error of a volume found detached.
inline constexpr std::string_view root_detached_text = "볼륨의 마운트가 분리됨";

// Whether the root read `now` is the one read `before` (both of a root
// that was a mount's root): still a mount's root, on the same device and,
// where the kernel names mounts, the same mount.
[[nodiscard]] bool same_mounted_root(const platform::MountPlace& before,
                                     const platform::MountPlace& now) noexcept;

// The hook of a collection of a volume: hands every folder on to `next`
// (optional, not owned) and looks at the root as it is opened. When the
// root must be a mount's root and is not, it tells the volume's record
// (optional), so that the collection ends and nothing is published, and
// detached() says so.
// Safe from every walking thread at once (only the root is looked at).
class RootMountHook final : public engine::FolderHook {
 public:
  RootMountHook(engine::FolderHook* next, bool must_be_mount_root, VolumeSync* sync);
  int32_t folder_opened(uint32_t folder_id, int32_t parent_tag, int dir_fd, std::string_view path) override;

  // The root, once opened, was not a mount's root although it must be.
  [[nodiscard]] bool detached() const noexcept { return detached_.load(); }
  // The root, once opened, was a mount's root.
  [[nodiscard]] bool root_is_mount() const noexcept { return root_is_mount_.load(); }

 private:
  engine::FolderHook* next_;
  const bool must_be_mount_root_;
  VolumeSync* sync_;
  std::atomic<bool> detached_{false};
  std::atomic<bool> root_is_mount_{false};
};

}  // namespace vorna::service
