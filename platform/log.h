// platform/log.h: the service log on standard error.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/clock.h"

namespace vorna::platform {

// Writes "[vorna-service <unix ms>] <text>\n" to standard error in one
// write, so that lines of concurrent threads never interleave. Never fails
// and never allocates: a line that cannot be written whole (standard error
// closed, its reader gone, a full disk, EIO, a non-blocking pipe that is
// full) is dropped and counted, and the caller's work goes on.
void log_line(std::string_view text) noexcept;

// Lines dropped by log_line since the process started (for status reports).
[[nodiscard]] uint64_t log_lines_dropped() noexcept;

}  // namespace vorna::platform
