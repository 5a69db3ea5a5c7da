// platform/private_dir.h: a folder only its owner may use, as the sockets of
// a user without a runtime folder need under /tmp.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/fd.h"

namespace vorna::platform {

// Makes sure `dir` exists (created 0700), is a directory and no link, and
// is owned by `uid` (group and other bits are removed); refuses it
// otherwise (EPERM for a foreign owner, ENOTDIR for a link or a file).
[[nodiscard]] std::expected<void, SysError> ensure_private_dir(const std::string& dir, uint32_t uid);

}  // namespace vorna::platform
