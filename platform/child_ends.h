// platform/child_ends.h: the end of a child of this process (SIGCHLD) read
// from a descriptor, so that a thread that reaps children blocks until one
// has ended instead of looking on a timer.
//
// SIGCHLD reaches a signalfd only while every thread of the process blocks
// it: a thread that does not would take it and, by its default action,
// drop it. So the program blocks it on its main thread before any other
// thread starts (threads inherit the mask), and a thread that reaps opens
// its descriptor only when it finds the signal blocked in its own mask.
#pragma once

#include <expected>
#include <optional>

#include "platform/fd.h"

namespace vorna::platform {

class ChildEnds {
 public:
  // Blocks SIGCHLD in the calling thread. Call on the main thread before
  // any other thread starts. Programs started later (platform/process.h)
  // get an empty mask back.
  [[nodiscard]] static std::expected<void, SysError> block();

  // A descriptor that is readable once a child of this process has ended
  // (or stopped) since the last clear(); none when SIGCHLD is not blocked in
  // the calling thread or the descriptor cannot be made: the caller then
  // looks on a timer.
  [[nodiscard]] static std::optional<ChildEnds> open() noexcept;

  // Takes what arrived, so that the descriptor waits for the next end.
  // Call before looking for ended children.
  void clear() const noexcept;

  [[nodiscard]] FdView fd() const noexcept { return fd_; }

 private:
  explicit ChildEnds(Fd fd) noexcept : fd_(std::move(fd)) {}
  Fd fd_;  // signalfd, non-blocking
};

}  // namespace vorna::platform
