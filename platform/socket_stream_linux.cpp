#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "platform/socket_io_linux.h"
#include "platform/socket_stream.h"

namespace vorna::platform {

IoStep recv_step(int fd, std::span<std::byte> into, int flags) noexcept {
  const ssize_t n = ::recv(fd, into.data(), into.size(), flags);
  if (n < 0) return {-1, errno};
  return {n, 0};
}

IoStep send_gather_step(int fd, std::span<const std::byte> head, std::span<const std::byte> tail,
                        int flags) noexcept {
  iovec parts[2];
  size_t count = 0;
  for (std::span<const std::byte> part : {head, tail}) {
    if (part.empty()) continue;
    parts[count++] = {const_cast<std::byte*>(part.data()), part.size()};
  }
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = count;
  const ssize_t n = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
  if (n < 0) return {-1, errno};
  return {n, 0};
}

IoStep SocketStream::read_some(std::span<std::byte> into) { return recv_step(fd_, into, 0); }

IoStep SocketStream::write_some(std::span<const std::byte> head, std::span<const std::byte> tail) {
  return send_gather_step(fd_, head, tail, 0);
}

int DeadlineSocketStream::wait(short events) const noexcept {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
    if (n > 0) return 0;  // ready, hung up or failed: the call says which
    if (n < 0 && errno != EINTR) return errno;
  }
}

IoStep DeadlineSocketStream::read_some(std::span<std::byte> into) {
  for (;;) {
    if (const int err = wait(POLLIN); err != 0) return {-1, err};
    const IoStep step = recv_step(fd_, into, MSG_DONTWAIT);
    if (step.bytes < 0 && (step.err == EAGAIN || step.err == EWOULDBLOCK)) continue;
    return step;
  }
}

IoStep DeadlineSocketStream::write_some(std::span<const std::byte> head, std::span<const std::byte> tail) {
  for (;;) {
    if (const int err = wait(POLLOUT); err != 0) return {-1, err};
    const IoStep step = send_gather_step(fd_, head, tail, MSG_DONTWAIT);
    if (step.bytes < 0 && (step.err == EAGAIN || step.err == EWOULDBLOCK)) continue;
    return step;
  }
}

}  // namespace vorna::platform
