/*
 * Turns geteuid into decimal text; nothing here can fail.
 */
#include "platform/user_sid.h"

#include <unistd.h>

namespace vorna::platform {

std::expected<std::string, SysError> current_user_sid() { return std::to_string(::geteuid()); }

}  // namespace vorna::platform
