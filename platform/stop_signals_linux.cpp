/*
 * Turns SIGTERM, SIGINT and SIGHUP into reads on a non-blocking signalfd. take blocks them and
 * opens the descriptor, pending and wait_until_woken read one signalfd_siginfo at a time from it,
 * and end_by restores a signal's default action so the process ends by it.
 */
#include "platform/stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vorna::platform {
namespace {

sigset_t stop_set() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

std::expected<StopSignals, SysError> StopSignals::take() {
  const sigset_t set = stop_set();
  // pthread_sigmask returns its error number instead of setting errno, so rc itself is the error.
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return std::unexpected(SysError{rc, "pthread_sigmask"});
  }
  // The signals are blocked first, so their default action cannot end the process before this
  // descriptor can report them.
  Fd fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd) return std::unexpected(SysError{errno, "signalfd"});
  return StopSignals(std::move(fd));
}

std::optional<int> StopSignals::pending() const noexcept {
  signalfd_siginfo info{};
  ssize_t n;
  do {
    n = ::read(fd_.get(), &info, sizeof info);
  } while (n < 0 && errno == EINTR);
  // Both EAGAIN (nothing queued) and a short read give nullopt.
  if (n != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

std::optional<int> StopSignals::wait_until_woken(FdView wake) const noexcept {
  for (;;) {
    if (auto signal = pending()) return signal;
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    const int ready = ::poll(p, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    // When the wake descriptor fires or poll fails, one last read without waiting still reports a
    // signal that arrived at the same moment.
    if (ready < 0 || p[1].revents != 0) return pending();
  }
}

void StopSignals::end_by(int signal) noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  sigset_t one;
  ::sigemptyset(&one);
  ::sigaddset(&one, signal);
  // Raised to the whole process while still blocked, then let in: the
  // default action ends every thread at once.
  ::kill(::getpid(), signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  std::_Exit(128 + signal);  // not reached unless the signal is ignored elsewhere
}

const char* stop_signal_name(int signal) noexcept {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

}  // namespace vorna::platform
