// platform/mount_watch.h: waiting for the mount table of this process to
// change (a file system mounted, unmounted or moved).
#pragma once

#include <expected>
#include <functional>
#include <memory>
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
  // open), a nudge came (see nudger; reported as a change), stop() was
  // called, or `timeout_ms` (-1: none) has passed (quiet).
  // A change is acknowledged by reading the table through, so that changes
  // during the caller's work wake the next wait. stop() wins over a pending
  // change and stays in force.
  [[nodiscard]] Wake wait(int timeout_ms = -1);

  // Wakes the waiting thread and every later wait. Safe from any thread.
  void stop() noexcept;

  // What wakes the next wait as a change that the kernel does not report:
  // the table names mount points where they are, and a folder renamed
  // above one moves it without a mount event. Safe from any thread, also
  // after the watch is gone (it then does nothing).
  [[nodiscard]] std::function<void()> nudger() const;

 private:
  MountWatch(Fd table, Fd stop_event, std::shared_ptr<const Fd> nudge_event) noexcept
      : table_(std::move(table)), stop_(std::move(stop_event)), nudge_(std::move(nudge_event)) {}
  void acknowledge() noexcept;

  Fd table_;
  Fd stop_;
  std::shared_ptr<const Fd> nudge_;  // shared with the nudgers handed out
};

}  // namespace vorna::platform
