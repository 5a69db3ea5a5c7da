#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "platform/socket_stream.h"

namespace vorna::platform {

IoStep SocketStream::read_some(std::span<std::byte> into) {
  const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
  if (n < 0) return {-1, errno};
  return {n, 0};
}

IoStep SocketStream::write_some(std::span<const std::byte> head, std::span<const std::byte> tail) {
  iovec parts[2];
  size_t count = 0;
  for (std::span<const std::byte> part : {head, tail}) {
    if (part.empty()) continue;
    parts[count++] = {const_cast<std::byte*>(part.data()), part.size()};
  }
  msghdr msg{};
  msg.msg_iov = parts;
  msg.msg_iovlen = count;
  const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
  if (n < 0) return {-1, errno};
  return {n, 0};
}

}  // namespace vorna::platform
