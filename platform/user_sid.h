// platform/user_sid.h: the identity of the user the process runs as, in the
// text form that the service records and compares: the effective uid in
// decimal ("0" for root, the counterpart of LocalSystem).
#pragma once

#include <expected>
#include <string>

#include "platform/fd.h"

namespace vorna::platform {

// Never fails on Linux; the error value is kept for callers written against
// a system where reading the identity can fail.
[[nodiscard]] std::expected<std::string, SysError> current_user_sid();

}  // namespace vorna::platform
