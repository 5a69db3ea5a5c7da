// service/volumes/drive_system.h: how the start-up selection and the device thread
// see the machine's drives: the drive list, the probe and the start of a
// volume's collection. Production uses the live system; tests give their own.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/volume.h"
#include "platform/mounts.h"

namespace vorna::service {

class WorkerState;

struct DriveSystem {
  std::function<std::vector<std::string>()> list_drives;
  std::function<std::expected<engine::VolumeInfo, std::string>(std::string_view root)> probe;
  // Collects the volume at an index of the table and, unless it is optical
  // or cannot be watched, starts following it (index_and_watch_volume).
  std::function<void(const std::shared_ptr<WorkerState>&, size_t)> collect;
  // The whole mount table, to follow mounts inside watched volumes; none
  // when it cannot be read. Unset: they are not followed.
  std::function<std::optional<std::vector<platform::MountEntry>>()> mount_table;

  [[nodiscard]] static DriveSystem live();
};

// Whether a `--volumes` item selects `root` (a mount point with one
// trailing '/'): equal after one trailing '/' is added to the item.
//   "/home", "/home/" select "/home/";  "/home2", "/hom", "home" do not.
//   "/" selects "/".
[[nodiscard]] bool item_selects_root(std::string_view item, std::string_view root) noexcept;

// Whether any item selects `root`; an empty list selects nothing.
[[nodiscard]] bool selection_has_root(const std::vector<std::string>& items, std::string_view root) noexcept;

}  // namespace vorna::service
