/*
 * Implements ChildEnds on a signalfd for SIGCHLD. block adds SIGCHLD to the calling thread's mask,
 * open makes the descriptor only when that mask already holds the signal, and clear drains queued
 * records so the descriptor stays unreadable until the next end.
 */
#include "platform/child_ends.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace vorna::platform {
namespace {

sigset_t child_set() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGCHLD);
  return set;
}

}  // namespace

std::expected<void, SysError> ChildEnds::block() {
  const sigset_t set = child_set();
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return std::unexpected(SysError{rc, "pthread_sigmask"});
  return {};
}

std::optional<ChildEnds> ChildEnds::open() noexcept {
  sigset_t mask;
  // With a null new set, pthread_sigmask only reads the current mask.
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0 || ::sigismember(&mask, SIGCHLD) != 1) return std::nullopt;
  const sigset_t set = child_set();
  Fd fd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd) return std::nullopt;
  return ChildEnds(std::move(fd));
}

void ChildEnds::clear() const noexcept {
  // SIGCHLD is a standard signal: many ends pending are one.
  signalfd_siginfo info[4];
  // Reads until the non-blocking descriptor reports EAGAIN or another error, taking up to four
  // records per read.
  for (;;) {
    const ssize_t n = ::read(fd_.get(), info, sizeof info);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

}  // namespace vorna::platform
