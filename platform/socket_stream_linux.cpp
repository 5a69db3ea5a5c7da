#include <sys/socket.h>
#include <sys/uio.h>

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

}  // namespace vorna::platform
