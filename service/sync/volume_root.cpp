#include "service/sync/volume_root.h"

namespace vorna::service {

bool same_mounted_root(const platform::MountPlace& before, const platform::MountPlace& now) noexcept {
  if (now.mount_root == false || now.device != before.device) return false;
  return now.mount_id == 0 || before.mount_id == 0 || now.mount_id == before.mount_id;
}

RootMountHook::RootMountHook(engine::FolderHook* next, bool must_be_mount_root, VolumeSync* sync)
    : next_(next), must_be_mount_root_(must_be_mount_root), sync_(sync) {}

int32_t RootMountHook::folder_opened(uint32_t folder_id, int32_t parent_tag, int dir_fd, std::string_view path) {
  if (folder_id == 0) {
    const auto place = platform::mount_place(dir_fd);
    // A kernel that does not say is taken at its word: nothing to compare.
    const bool is_root = place && place->mount_root.value_or(must_be_mount_root_);
    root_is_mount_.store(is_root);
    if (must_be_mount_root_ && !is_root) {
      detached_.store(true);
      if (sync_) sync_->root_found_detached();
      return -1;  // not watched either: it is not the volume
    }
  }
  return next_ ? next_->folder_opened(folder_id, parent_tag, dir_fd, path) : -1;
}

}  // namespace vorna::service
