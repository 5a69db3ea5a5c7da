/*
 * Implements WakeEvent on an eventfd: wake() adds 1 to its counter, clear() reads the counter back
 * to zero, and woken() polls it without waiting.
 */
#include "platform/wake_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vorna::platform {

std::expected<WakeEvent, SysError> WakeEvent::make() {
  Fd fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!fd) return std::unexpected(SysError{errno, "eventfd"});
  return WakeEvent(std::move(fd));
}

void WakeEvent::wake() const noexcept {
  const uint64_t one = 1;
  // Only a counter at its maximum refuses (EAGAIN), and it is readable then.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void WakeEvent::clear() const noexcept {
  uint64_t count = 0;
  // A read of an eventfd returns the whole count and resets it to zero. On a zero counter the
  // non-blocking read fails with EAGAIN and changes nothing.
  while (::read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

bool WakeEvent::woken() const noexcept {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace vorna::platform
