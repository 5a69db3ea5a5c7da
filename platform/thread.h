// platform/thread.h: naming the calling thread.
#pragma once

#include <string_view>

namespace vorna::platform {

// Names the calling thread as tools show it ("vorna-" and a role of at most
// 9 bytes); longer names are cut to the system's 15 bytes. Failures are
// ignored: a name is only a diagnostic aid.
void set_thread_name(std::string_view name) noexcept;

}  // namespace vorna::platform
