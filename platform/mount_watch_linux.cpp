#include "platform/mount_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vorna::platform {

std::expected<MountWatch, SysError> MountWatch::open(const std::string& mountinfo_path) {
  Fd table(::open(mountinfo_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!table) return std::unexpected(SysError{errno, "open"});
  Fd stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop_event) return std::unexpected(SysError{errno, "eventfd"});
  Fd nudge_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!nudge_event) return std::unexpected(SysError{errno, "eventfd"});
  MountWatch watch(std::move(table), std::move(stop_event), std::make_shared<const Fd>(std::move(nudge_event)));
  // The kernel reports changes since the fd's last read: read once so that
  // the first wait waits for a change after open.
  watch.acknowledge();
  return watch;
}

void MountWatch::acknowledge() noexcept {
  char buf[8192];
  if (::lseek(table_.get(), 0, SEEK_SET) < 0) return;
  for (;;) {
    const ssize_t n = ::read(table_.get(), buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

MountWatch::Wake MountWatch::wait(int timeout_ms) {
  for (;;) {
    pollfd fds[3] = {{stop_.get(), POLLIN, 0}, {table_.get(), POLLPRI, 0}, {nudge_->get(), POLLIN, 0}};
    // An interrupted wait starts its time-out again: a settle delay, never a deadline.
    const int n = ::poll(fds, 3, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wake::stopped;  // poll itself failed (out of memory): nothing more can be waited for
    }
    if (n == 0) return Wake::quiet;
    if (fds[0].revents != 0) return Wake::stopped;
    if ((fds[1].revents & (POLLPRI | POLLERR)) != 0) {
      acknowledge();
      return Wake::changed;
    }
    if (fds[2].revents != 0) {
      uint64_t count = 0;  // reading resets the counter: every nudge before this wait is taken
      [[maybe_unused]] const ssize_t r = ::read(nudge_->get(), &count, sizeof count);
      return Wake::changed;
    }
  }
}

void MountWatch::stop() noexcept {
  const uint64_t one = 1;
  // The counter never reaches its limit: one write per stop() call.
  [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
}

std::function<void()> MountWatch::nudger() const {
  return [event = nudge_] {
    const uint64_t one = 1;
    // A counter at its limit (never reached) already wakes the wait.
    [[maybe_unused]] const ssize_t n = ::write(event->get(), &one, sizeof one);
  };
}

}  // namespace vorna::platform
