// platform/wake_event.h: a descriptor that one thread makes readable to
// wake another that blocks in poll() on it and on its other descriptors, so
// that no thread has to look at a flag on a timer.
#pragma once

#include <expected>

#include "platform/fd.h"

namespace vorna::platform {

class WakeEvent {
 public:
  // An eventfd, non-blocking.
  [[nodiscard]] static std::expected<WakeEvent, SysError> make();

  // Makes the descriptor readable until clear(). Any thread, any number of
  // times; never fails nor blocks.
  void wake() const noexcept;
  // Makes it unreadable again. A waiter clears before it looks at what it
  // was woken for, so that a wake() after that look is not lost.
  void clear() const noexcept;
  // Whether wake() was called since the last clear(), without clearing.
  [[nodiscard]] bool woken() const noexcept;

  [[nodiscard]] FdView fd() const noexcept { return fd_; }

 private:
  explicit WakeEvent(Fd fd) noexcept : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace vorna::platform
