#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/local_socket.h"
#include "platform/socket_client.h"
#include "platform/socket_io_linux.h"

namespace vorna::platform {
namespace {

constexpr int activation_read_ms = 200;  // a later start writes at once; don't let a stray client hold the loop

}  // namespace

InstanceHold::InstanceHold(InstancePaths where, Fd locked, Fd listening) noexcept
    : lock(std::move(locked)), listener(std::move(listening)), paths(std::move(where)) {}

InstanceHold::~InstanceHold() {
  if (!lock) return;  // moved from
  struct stat st{};
  if (::lstat(paths.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == socket_dev &&
      st.st_ino == socket_ino) {
    ::unlink(paths.socket.c_str());
  }
  if (names_open_file(paths.lock, lock)) ::unlink(paths.lock.c_str());
}

std::expected<InstanceClaim, SysError> claim_instance(const InstancePaths& paths) {
  // The lock file goes with the instance that held it (~InstanceHold): a
  // lock taken on a file removed in the meantime is no lock, so the path
  // is opened again.
  Fd lock;
  for (;;) {
    lock = Fd(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return std::unexpected(SysError{errno, "open"});
    int rc;
    do {
      rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      if (errno == EWOULDBLOCK) return InstanceClaim{InstanceRole::second, std::nullopt};
      return std::unexpected(SysError{errno, "flock"});
    }
    if (names_open_file(paths.lock, lock)) break;
  }
  // We hold the lock, so a socket file left there belongs to an instance
  // that ended without cleaning up.
  ::unlink(paths.socket.c_str());
  auto addr = socket_address(paths.socket, "bind");
  if (!addr) return std::unexpected(addr.error());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected(SysError{errno, "socket"});
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return std::unexpected(SysError{errno, "bind"});
  }
  InstanceHold hold(paths, std::move(lock), std::move(listener));
  struct stat st{};
  if (::lstat(paths.socket.c_str(), &st) != 0) return std::unexpected(SysError{errno, "lstat"});
  hold.socket_dev = st.st_dev;
  hold.socket_ino = st.st_ino;
  // From here on the hold removes both files on failure.
  ::chmod(paths.socket.c_str(), 0600);
  if (::listen(hold.listener.get(), 8) != 0) return std::unexpected(SysError{errno, "listen"});
  return InstanceClaim{InstanceRole::first, std::move(hold)};
}

std::expected<void, SysError> notify_first_instance(const InstancePaths& paths, bool show) {
  auto fd = connect_unix_socket(paths.socket);
  if (!fd) return std::unexpected(fd.error());
  const char* message = show ? "show\n" : "tray\n";
  if (::send(fd->get(), message, std::strlen(message), MSG_NOSIGNAL) < 0) {
    return std::unexpected(SysError{errno, "send"});
  }
  return {};
}

bool take_activation_requests(const Fd& listener) {
  bool show = false;
  for (;;) {
    Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR) continue;
      return show;  // EAGAIN: none left
    }
    // Only our own user may ask; the folder is private, this is a second lock.
    auto peer = peer_credentials(client);
    if (!peer || peer->uid != effective_uid()) continue;
    pollfd p{client.get(), POLLIN, 0};
    if (::poll(&p, 1, activation_read_ms) <= 0) continue;
    char buf[16] = {};
    const ssize_t n = ::recv(client.get(), buf, sizeof buf - 1, 0);
    if (n >= 4 && std::memcmp(buf, "show", 4) == 0) show = true;
  }
}

}  // namespace vorna::platform
