/*
 * Creates Unix-domain socket pairs and passes connected stream sockets between processes as
 * SCM_RIGHTS messages over a sequenced-packet channel. Sending retries while the send reports
 * EAGAIN or EINTR, polling for room between tries until one steady-clock deadline passes.
 * Receiving polls once, then takes one message without blocking, and keeps a descriptor only if it
 * is the message's sole, untruncated stream socket. Every other descriptor gathered from a message
 * is closed when its Fd is dropped.
 */
#include "platform/fd_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/socket_io_linux.h"

namespace vorna::platform {
namespace {

std::expected<SocketPair, SysError> make_pair(int type) {
  int fds[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) return std::unexpected(SysError{errno, "socketpair"});
  return SocketPair{Fd(fds[0]), Fd(fds[1])};
}

// One poll of `fd` for `events`; true when ready (or failed: the next call
// says how).
std::expected<bool, SysError> wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  const int n = ::poll(&p, 1, timeout_ms);
  if (n < 0) {
    if (errno == EINTR) return false;
    return std::unexpected(SysError{errno, "poll"});
  }
  return n > 0;
}

// A negative timeout becomes -1, poll's wait without limit; others are capped at 2^30 ms so the
// cast to int cannot overflow, while 5000 ms stays 5000.
int poll_ms(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return -1;
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 1 << 30));
}

}  // namespace

std::expected<SocketPair, SysError> make_stream_pair() { return make_pair(SOCK_STREAM); }

std::expected<SocketPair, SysError> make_channel_pair() { return make_pair(SOCK_SEQPACKET); }

std::expected<void, SysError> send_descriptor(const Fd& channel, const Fd& fd, std::chrono::milliseconds timeout) {
  // Computed once, so waits cut short by signals or early wakeups do not restart the full timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (send_one_descriptor(channel.get(), fd.get())) return {};
    const int err = errno;
    if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR) return std::unexpected(SysError{err, "sendmsg"});
    // Rounding up turns a leftover of 0.4 ms into 1 ms, so a sub-millisecond remainder gets one
    // more poll instead of timing out early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(SysError{ETIMEDOUT, "sendmsg"});
    auto waited = wait_for(channel.get(), POLLOUT, poll_ms(left));
    // A timed-out or interrupted wait loops back to another send; the deadline check above ends
    // the loop.
    if (!waited) return std::unexpected(waited.error());
  }
}

std::expected<std::optional<Fd>, SysError> receive_descriptor(const Fd& channel, std::chrono::milliseconds timeout) {
  auto ready = wait_for(channel.get(), POLLIN, poll_ms(timeout));
  if (!ready) return std::unexpected(ready.error());
  // Nothing ready in time, or a signal cut the wait: no descriptor.
  if (!*ready) return std::optional<Fd>();

  char byte = 0;
  iovec iov{&byte, 1};
  // Room for a few descriptors, so that a message carrying more than one
  // is taken whole and every one of them closed.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // Without blocking, so readiness that has gone by the time of the call gives EAGAIN instead of a
  // wait past the timeout.
  const ssize_t n = ::recvmsg(channel.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::optional<Fd>();
    return std::unexpected(SysError{errno, "recvmsg"});
  }
  std::vector<Fd> got;
  take_passed_descriptors(msg, [&](Fd passed) { got.push_back(std::move(passed)); });
  // No byte and no descriptor means the sender closed its end.
  if (n == 0 && got.empty()) return std::unexpected(SysError{EPIPE, "recvmsg"});
  // With MSG_CTRUNC some descriptors did not fit; all gathered ones close as `got` is destroyed.
  if (got.size() != 1 || (msg.msg_flags & MSG_CTRUNC) != 0) return std::optional<Fd>();
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(got.front().get(), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM)
    return std::optional<Fd>();
  return std::optional<Fd>(std::move(got.front()));
}

// All checks run before an Fd takes ownership, so on failure the descriptor at `fd` is left open.
std::expected<Fd, SysError> adopt_inherited_channel(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError{errno, "fstat"});
  if (!S_ISSOCK(st.st_mode)) return std::unexpected(SysError{ENOTSOCK, "fstat"});
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return std::unexpected(SysError{errno, "getsockopt"});
  if (type != SOCK_SEQPACKET) return std::unexpected(SysError{EPROTOTYPE, "getsockopt"});
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(SysError{errno, "fcntl"});
  return Fd(fd);
}

}  // namespace vorna::platform
