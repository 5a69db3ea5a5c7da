/*
 * Reads CLOCK_REALTIME and converts it to Unix milliseconds, whole or fractional, giving zero for
 * times before 1970.
 */
#include "platform/clock.h"

#include <ctime>

namespace vorna::platform {

uint64_t unix_now_ms() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

double unix_now_ms_fraction() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0.0;
  return (static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9) * 1000.0;
}

}  // namespace vorna::platform
