#include "platform/socket_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/socket_io_linux.h"

namespace vorna::platform {

namespace {

std::expected<Fd, SysError> connect_to(const std::string& path, bool wait) {
  auto addr = socket_address(path, "connect");
  if (!addr) return std::unexpected(addr.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
  if (!fd) return std::unexpected(SysError{errno, "socket"});
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr));
  } while (rc != 0 && errno == EINTR && wait);
  // A Unix stream socket connects at once or not at all: without a wait a
  // full backlog is EAGAIN, never a connect still in progress.
  if (rc != 0) return std::unexpected(SysError{errno == EINPROGRESS ? EAGAIN : errno, "connect"});
  if (!wait) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
      return std::unexpected(SysError{errno, "fcntl"});
  }
  return fd;
}

}  // namespace

std::expected<Fd, SysError> connect_unix_socket(const std::string& path) { return connect_to(path, true); }

std::expected<Fd, SysError> connect_unix_socket_now(const std::string& path) { return connect_to(path, false); }

bool peer_hung_up(const Fd& socket) noexcept {
  char byte;
  for (;;) {
    const ssize_t n = ::recv(socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    return true;  // 0: orderly close; > 0: a stray byte that no request asked for
  }
}

uint32_t effective_uid() noexcept { return uint32_t(::geteuid()); }

}  // namespace vorna::platform
