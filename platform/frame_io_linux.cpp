/*
 * Adapts recv and send on a borrowed socket number to IoStep: the count moved, 0 at end of stream,
 * or -1 with errno taken at once.
 */
#include <sys/socket.h>

#include <cerrno>

#include "platform/frame_io.h"

namespace vorna::platform {

IoStep SocketStream::read_some(std::span<std::byte> into) {
  const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
  if (n < 0) return {-1, errno};
  return {n, 0};
}

IoStep SocketStream::write_some(std::span<const std::byte> from) {
  const ssize_t n = ::send(fd_, from.data(), from.size(), MSG_NOSIGNAL);
  if (n < 0) return {-1, errno};
  return {n, 0};
}

}  // namespace vorna::platform
