/*
 * Builds the live drive system from the engine's drive list, probe and collection plus the
 * platform mount table, and matches selection items against mount roots.
 */
#include "service/volumes/drive_system.h"

#include <utility>

#include "service/volumes/index_volume.h"

namespace vorna::service {

DriveSystem DriveSystem::live() {
  DriveSystem sys;
  sys.list_drives = [] { return engine::list_drives(); };
  sys.probe = [](std::string_view root) { return engine::probe_volume(root); };
  sys.collect = [](const std::shared_ptr<WorkerState>& state, size_t index) {
    index_and_watch_volume(state, index);
  };
  sys.mount_table = []() -> std::optional<std::vector<platform::MountEntry>> {
    auto table = platform::read_mount_table(platform::FsRoot{});
    // A failed read yields none, dropping the error text.
    if (!table) return std::nullopt;
    return std::move(*table);
  };
  return sys;
}

bool item_selects_root(std::string_view item, std::string_view root) noexcept {
  if (item == root) return true;
  // Example: item "/home" (5) and root "/home/" (6): 5+1 equals 6, the prefix matches and the last
  // character is '/', so true; "/hom" fails the size test.
  return item.size() + 1 == root.size() && root.starts_with(item) && root.back() == '/';
}

bool selection_has_root(const std::vector<std::string>& items, std::string_view root) noexcept {
  for (const std::string& item : items) {
    if (item_selects_root(item, root)) return true;
  }
  return false;
}

}  // namespace vorna::service
