#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "platform/local_socket.h"
#include "platform/socket_io_linux.h"
#include "platform/socket_stream.h"

namespace vorna::platform {

static_assert(max_socket_path_bytes + 1 == sizeof(sockaddr_un{}.sun_path));

std::expected<sockaddr_un, SysError> socket_address(const std::string& path, std::string_view call) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return std::unexpected(SysError{ENAMETOOLONG, call});
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

IoStep recv_step(int fd, std::span<std::byte> into, int flags) noexcept {
  // Nothing a peer attaches is ever taken into this process's table: the
  // bytes are peeked without room for descriptors (the kernel then reports
  // MSG_CTRUNC and installs nothing) and only bytes that carry none are
  // consumed. Once a message with descriptors heads the queue, the socket
  // is only peeked from then on (with an advancing peek offset): it serves
  // what was already sent and then reads as ended, and whoever closes it
  // hands it to close_connection, which drops its queue away from every
  // waiting thread.
  int offset = -1;
  socklen_t len = sizeof offset;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, &len) != 0) offset = -1;
  iovec iov{into.data(), into.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  const ssize_t n = ::recvmsg(fd, &msg, flags | MSG_PEEK);
  if (n < 0) {
    // Past the last byte sent so far, a peeking socket has ended: it is
    // readable as long as anything is queued, so "nothing yet" would be
    // asked again at once.
    if (offset >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, 0};
    return {-1, errno};
  }
  if (offset >= 0 || n == 0) return {n, 0};
  if ((msg.msg_flags & MSG_CTRUNC) != 0) {
    // Descriptors came with these bytes: keep them queued, read on by peeking.
    const int next = static_cast<int>(n);
    if (::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &next, sizeof next) != 0) return {-1, errno};
    return {n, 0};
  }
  // The same bytes, none of them with a descriptor: consumed exactly.
  const ssize_t taken = ::recv(fd, into.data(), static_cast<size_t>(n), flags | MSG_DONTWAIT);
  if (taken < 0) return {-1, errno};
  return {taken, 0};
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

}  // namespace vorna::platform
