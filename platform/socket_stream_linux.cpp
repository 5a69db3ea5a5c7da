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

}  // namespace vorna::platform
