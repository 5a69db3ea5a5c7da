// platform/mount_watch.h: waiting for the mount table of this process to
// change (a file system mounted, unmounted or moved).
#pragma once

#include <expected>
#include <string>

#include "platform/fd.h"

namespace vorna::platform {

// Holds /proc/self/mountinfo open (a file of procfs: it keeps no volume
// busy) and an event for stop. Move-only; one thread waits, any thread may
// stop it.
class MountWatch {
 public:
  // Opens `mountinfo_path` (tests pass a file of their own, which never
  // reports a change) and the stop event.
  [[nodiscard]] static std::expected<MountWatch, SysError> open(
      const std::string& mountinfo_path = "/proc/self/mountinfo");

  MountWatch(MountWatch&&) noexcept = default;
  MountWatch& operator=(MountWatch&&) noexcept = default;
  MountWatch(const MountWatch&) = delete;
  MountWatch& operator=(const MountWatch&) = delete;

  enum class Wake { changed, stopped, quiet };

  // Blocks until the mount table has changed since the last wait (or since
  // open), stop() was called, or `timeout_ms` (-1: none) has passed (quiet).
  // A change is acknowledged by reading the table through, so that changes
  // during the caller's work wake the next wait. stop() wins over a pending
  // change and stays in force.
  [[nodiscard]] Wake wait(int timeout_ms = -1);

  // Wakes the waiting thread and every later wait. Safe from any thread.
  void stop() noexcept;

 private:
  MountWatch(Fd table, Fd stop_event) noexcept : table_(std::move(table)), stop_(std::move(stop_event)) {}
  void acknowledge() noexcept;

  Fd table_;
  Fd stop_;
};

}  // namespace vorna::platform
