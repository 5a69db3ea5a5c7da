#include <systemd/sd-daemon.h>

#include <string>

#include "platform/sd_notify.h"

namespace vorna::platform {

void notify_service_manager(std::string_view state) noexcept {
  try {
    const std::string text(state);
    (void)::sd_notify(0, text.c_str());
  } catch (...) {
    // Out of memory for a status text: dropped like any failed report.
  }
}

bool systemd_runs() noexcept { return ::sd_booted() > 0; }

}  // namespace vorna::platform
