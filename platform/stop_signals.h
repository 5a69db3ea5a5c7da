// platform/stop_signals.h: the signals that ask a process to end (SIGTERM
// from a service manager or kill, SIGINT from Ctrl-C, SIGHUP when its
// terminal goes), read from a descriptor instead of ending it on the spot,
// so that it can remove what it made first.
#pragma once

#include <expected>
#include <optional>

#include "platform/fd.h"

namespace vorna::platform {

class StopSignals {
 public:
  // Blocks the three signals in the calling thread and opens a descriptor
  // that receives them. Call on the main thread before any other thread
  // starts: threads inherit the mask, so none of them is ended by the
  // signal either. Programs started later (platform/process.h) get an
  // empty mask back.
  [[nodiscard]] static std::expected<StopSignals, SysError> take();

  // The first stop signal that has arrived, without waiting; nullopt when
  // none has.
  [[nodiscard]] std::optional<int> pending() const noexcept;

  // The first stop signal that arrives, waiting as long as it takes, or
  // nullopt once `wake` (platform/wake_event.h) is readable first, or
  // when the wait fails.
  [[nodiscard]] std::optional<int> wait_until_woken(FdView wake) const noexcept;

  // Ends the process as `signal` would have, had it not been taken: its
  // default action, so that a parent sees the process killed by it.
  [[noreturn]] static void end_by(int signal) noexcept;

 private:
  explicit StopSignals(Fd fd) noexcept : fd_(std::move(fd)) {}
  Fd fd_;  // signalfd, non-blocking
};

// "SIGTERM", "SIGINT", "SIGHUP"; "signal" for any other.
[[nodiscard]] const char* stop_signal_name(int signal) noexcept;

}  // namespace vorna::platform
