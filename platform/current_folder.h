// platform/current_folder.h: the process's current folder.
#pragma once

#include <expected>
#include <string>

#include "platform/fd.h"

namespace vorna::platform {

// The current folder as the kernel reports it, raw bytes, however long.
[[nodiscard]] std::expected<std::string, SysError> current_folder();

}  // namespace vorna::platform
