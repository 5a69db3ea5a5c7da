// platform/sd_notify.h: status reports to the service manager. Without a
// NOTIFY_SOCKET (started by hand) every report is dropped.
#pragma once

#include <string_view>

namespace vorna::platform {

// Sends one report, e.g. "READY=1\nSTATUS=…". Never fails: a report that
// cannot be sent is dropped, as the manager may not be listening.
void notify_service_manager(std::string_view state) noexcept;

}  // namespace vorna::platform
