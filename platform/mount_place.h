// platform/mount_place.h: which mount a folder is reached through, and
// whether it is that mount's root: a volume's root folder that stops being
// a mount's root is the empty folder a detached mount left behind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/fd.h"

namespace vorna::platform {

struct MountPlace {
  uint64_t device = 0;             // (major << 32) | minor
  uint64_t mount_id = 0;           // 0 where the kernel does not say
  std::optional<bool> mount_root;  // the folder is a mount's root; none where the kernel does not say
};

// Of the open folder `dir_fd` (not owned). Fails with statx's error.
[[nodiscard]] std::expected<MountPlace, SysError> mount_place(int dir_fd);

// Of the folder at `path`, links followed (a root the user named may be
// one). Fails with statx's error.
[[nodiscard]] std::expected<MountPlace, SysError> mount_place(std::string_view path);

}  // namespace vorna::platform
