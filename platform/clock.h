// platform/clock.h: the wall clock as the service log and status replies
// show it.
#pragma once

#include <cstdint>

namespace vorna::platform {

// The system clock in Unix milliseconds; 0 before 1970.
[[nodiscard]] uint64_t unix_now_ms() noexcept;

// The same with the fraction of the millisecond: (seconds + nanoseconds /
// 10^9) * 1000; 0.0 before 1970.
[[nodiscard]] double unix_now_ms_fraction() noexcept;

}  // namespace vorna::platform
