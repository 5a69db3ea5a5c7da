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

#include "platform/pipe_socket_path.h"
#include "platform/socket_client.h"
#include "protocol/pipe_name.h"

namespace vorna::platform {
namespace {

constexpr int activation_read_ms = 200;  // a later start writes at once; don't let a stray client hold the loop

std::expected<sockaddr_un, SysError> address_of(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return std::unexpected(SysError{ENAMETOOLONG, "bind"});
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

std::expected<InstancePaths, SysError> instance_paths(std::string_view suffix) {
  // The suffix becomes part of a file name: only the pipe-suffix rule's
  // characters, so no '/', ".." or NUL reaches a path.
  if (!suffix.empty() && !protocol::is_valid_pipe_suffix(suffix)) {
    return std::unexpected(SysError{EINVAL, "instance_paths"});
  }
  const uint32_t uid = effective_uid();
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir;
  if (runtime != nullptr && runtime[0] == '/') {
    dir.append(runtime).append("/vornafile");
  } else {
    std::string base = "/tmp/vornafile-";
    base.append(std::to_string(uid));
    if (auto ok = ensure_private_dir(base, uid); !ok) return std::unexpected(ok.error());
    dir = std::move(base);
    dir.append("/app");
  }
  if (auto ok = ensure_private_dir(dir, uid); !ok) return std::unexpected(ok.error());
  std::string stem = std::move(dir);
  stem.append("/app");
  if (!suffix.empty()) stem.append("-").append(suffix);
  InstancePaths paths;
  paths.lock.append(stem).append(".lock");
  paths.socket.append(stem).append(".sock");
  if (paths.socket.size() > max_socket_path_bytes) return std::unexpected(SysError{ENAMETOOLONG, "instance_paths"});
  return paths;
}

std::expected<InstanceClaim, SysError> claim_instance(const InstancePaths& paths) {
  Fd lock(::open(paths.lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return std::unexpected(SysError{errno, "open"});
  int rc;
  do {
    rc = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno == EWOULDBLOCK) return InstanceClaim{InstanceRole::second, std::nullopt};
    return std::unexpected(SysError{errno, "flock"});
  }
  // We hold the lock, so a socket file left there belongs to an instance
  // that ended without cleaning up.
  ::unlink(paths.socket.c_str());
  auto addr = address_of(paths.socket);
  if (!addr) return std::unexpected(addr.error());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return std::unexpected(SysError{errno, "socket"});
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    return std::unexpected(SysError{errno, "bind"});
  }
  ::chmod(paths.socket.c_str(), 0600);
  if (::listen(listener.get(), 8) != 0) return std::unexpected(SysError{errno, "listen"});
  return InstanceClaim{InstanceRole::first, InstanceHold{std::move(lock), std::move(listener)}};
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
    auto peer = peer_identity(client);
    if (!peer || peer->uid != effective_uid()) continue;
    pollfd p{client.get(), POLLIN, 0};
    if (::poll(&p, 1, activation_read_ms) <= 0) continue;
    char buf[16] = {};
    const ssize_t n = ::recv(client.get(), buf, sizeof buf - 1, 0);
    if (n >= 4 && std::memcmp(buf, "show", 4) == 0) show = true;
  }
}

}  // namespace vorna::platform
