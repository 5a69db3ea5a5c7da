// platform/sd_notify.h: the service manager: status reports to it, and
// whether it runs the system at all. Without a NOTIFY_SOCKET (started by
// hand) every report is dropped.
#pragma once

#include <string_view>

namespace vorna::platform {

// Sends one report, e.g. "READY=1\nSTATUS=…". Never fails: a report that
// cannot be sent is dropped, as the manager may not be listening.
void notify_service_manager(std::string_view state) noexcept;

// Whether systemd is this system's init (sd_booted: /run/systemd/system is
// a folder exactly then). Not in a container or under another init
// system, where no systemd unit ever runs. Looked up at each call.
[[nodiscard]] bool systemd_runs() noexcept;

}  // namespace vorna::platform
