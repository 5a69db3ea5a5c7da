#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "platform/local_socket.h"
#include "platform/passed_fds.h"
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
  // With room for the most descriptors one message carries (SCM_MAX_FD):
  // a plain recv() would have the kernel drop them here, and the close of
  // the last reference to one can wait as long as its owner likes.
  constexpr size_t max_passed = 253;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_passed)];
  iovec iov{into.data(), into.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  if (n < 0) return {-1, errno};
  if (msg.msg_controllen > 0) take_passed_descriptors(msg, [](Fd passed) { close_detached(std::move(passed)); });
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
