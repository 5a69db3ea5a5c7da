// platform/log.h: the service log on standard error.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorna::platform {

// The system clock in Unix milliseconds; 0 before 1970.
[[nodiscard]] uint64_t unix_now_ms() noexcept;

// Writes "[vorna-service <unix ms>] <text>\n" to standard error in one
// write, so that lines of concurrent threads never interleave. Dropped
// silently when standard error is closed (or its reader is gone); any other
// write failure throws std::system_error, a fault that stops the caller's work.
void log_line(std::string_view text);

}  // namespace vorna::platform
