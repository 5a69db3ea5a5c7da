#include "platform/local_socket.h"
#include "platform/passed_fds.h"
#include "platform/socket_io_linux.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorna::platform {
namespace {

// Only the one connection that the accept loop has not taken yet may wait
// in the kernel's queue (a backlog of 0 admits one on Linux): further
// clients wait in connect() (or get EAGAIN, when non-blocking) while every
// slot is busy, as a pipe with no free instance makes them wait.
constexpr int listen_backlog = 0;

std::string lock_path(const std::string& socket_path) { return socket_path + ".lock"; }

std::expected<bool, SysError> wait_socket_ready(int fd, Ready direction, std::chrono::milliseconds timeout);

int poll_timeout_ms(std::chrono::milliseconds timeout) {
  if (timeout.count() < 0) return -1;
  if (timeout.count() > INT32_MAX) return INT32_MAX;
  return static_cast<int>(timeout.count());
}

// Owner rw, `extra` rw, nobody else: the socket file's ACL.
std::expected<void, SysError> apply_acl(const std::string& path, uint32_t mode, std::optional<uint32_t> extra) {
  if (!extra) {
    // Back to the mode alone. A file system without ACLs has no extra
    // entry to drop.
    acl_t plain = ::acl_from_mode(static_cast<mode_t>(mode));
    if (!plain) return std::unexpected(SysError{errno, "acl_from_mode"});
    const int rc = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, plain);
    const int err = errno;
    ::acl_free(plain);
    if (rc != 0 && err != ENOTSUP) return std::unexpected(SysError{err, "acl_set_file"});
    return {};
  }
  const std::string text = "u::rw-,u:" + std::to_string(*extra) + ":rw-,g::---,m::rw-,o::---";
  acl_t acl = ::acl_from_text(text.c_str());
  if (!acl) return std::unexpected(SysError{errno, "acl_from_text"});
  const int rc = ::acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
  const int err = errno;
  ::acl_free(acl);
  if (rc != 0) return std::unexpected(SysError{err, "acl_set_file"});
  return {};
}

// Whether a server answers at `path`: a connect that is accepted into the
// queue, or refused only because the queue is full.
bool someone_listens(const sockaddr_un& addr) {
  Fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe) return false;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  return errno == EAGAIN || errno == EINPROGRESS;
}

}  // namespace

LocalListener& LocalListener::operator=(LocalListener&& other) noexcept {
  if (this != &other) {
    close();
    path_ = std::move(other.path_);
    socket_ = std::move(other.socket_);
    lock_ = std::move(other.lock_);
    bound_dev_ = other.bound_dev_;
    bound_ino_ = other.bound_ino_;
  }
  return *this;
}

LocalListener::~LocalListener() { close(); }

void LocalListener::close() noexcept {
  if (socket_) {
    // Only the file we bound: a later server's socket at the same path
    // (after our lock was somehow lost) stays.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == bound_dev_ &&
        st.st_ino == bound_ino_) {
      ::unlink(path_.c_str());
    }
    // A client not yet accepted may have queued descriptors in its
    // connection, which go with the listener.
    close_detached(std::move(socket_));
  }
  if (lock_) {
    // Only a held lock is here (a refused server let go of the file before
    // it got this far). Removed while still held, and only while the path
    // still names our lock: a server that opened it meanwhile finds, once it gets the lock,
    // that the path no longer names what it locked, and takes a fresh one.
    if (names_open_file(lock_path(path_), lock_)) ::unlink(lock_path(path_).c_str());
    lock_.reset();
  }
}

std::expected<LocalListener, SysError> LocalListener::listen(const std::string& path, const ListenOptions& options) {
  auto addr = socket_address(path, "bind");
  if (!addr) return std::unexpected(addr.error());

  LocalListener self;
  self.path_ = path;
  // The lock file goes with the server that held it (see close()). A lock
  // taken on a file that its holder removed in the meantime is no lock:
  // open the path again.
  for (;;) {
    self.lock_ = Fd(::open(lock_path(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!self.lock_) return std::unexpected(SysError{errno, "open"});
    if (::flock(self.lock_.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      // Not ours: the file is the running server's, and stays.
      self.lock_.reset();
      return std::unexpected(SysError{err == EWOULDBLOCK ? EADDRINUSE : err, "flock"});
    }
    if (names_open_file(lock_path(path), self.lock_)) break;
  }

  self.socket_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!self.socket_) return std::unexpected(SysError{errno, "socket"});
  // No client hands this server a descriptor, and every connection takes
  // the refusal over from the listener.
  (void)refuse_passed_descriptors(self.socket_);
  // The socket file takes the socket inode's mode (less the umask) at
  // bind: no moment with wider rights.
  if (::fchmod(self.socket_.get(), static_cast<mode_t>(options.mode)) != 0) {
    return std::unexpected(SysError{errno, "fchmod"});
  }

  const auto* sa = reinterpret_cast<const sockaddr*>(&*addr);
  if (::bind(self.socket_.get(), sa, sizeof *addr) != 0) {
    if (errno != EADDRINUSE) return std::unexpected(SysError{errno, "bind"});
    // Something lies at the path. Replace it only when it is a socket of
    // ours that nobody serves: a server that ended without removing it.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(SysError{errno, "lstat"});
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) return std::unexpected(SysError{EEXIST, "bind"});
    if (someone_listens(*addr)) return std::unexpected(SysError{EADDRINUSE, "bind"});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(SysError{errno, "unlink"});
    if (::bind(self.socket_.get(), sa, sizeof *addr) != 0) return std::unexpected(SysError{errno, "bind"});
  }
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    return std::unexpected(SysError{err, "lstat"});
  }
  self.bound_dev_ = st.st_dev;
  self.bound_ino_ = st.st_ino;
  // From here on the destructor removes the file on failure.
  if (::chmod(path.c_str(), static_cast<mode_t>(options.mode)) != 0) return std::unexpected(SysError{errno, "chmod"});
  if (options.extra_uid) {
    if (auto ok = apply_acl(path, options.mode, options.extra_uid); !ok) return std::unexpected(ok.error());
  }
  if (::listen(self.socket_.get(), listen_backlog) != 0) return std::unexpected(SysError{errno, "listen"});
  return self;
}

std::expected<void, SysError> LocalListener::set_extra_uid(std::optional<uint32_t> uid) {
  struct stat st{};
  if (::lstat(path_.c_str(), &st) != 0) return std::unexpected(SysError{errno, "lstat"});
  if (st.st_dev != bound_dev_ || st.st_ino != bound_ino_) return std::unexpected(SysError{ESTALE, "lstat"});
  return apply_acl(path_, st.st_mode & 0777, uid);
}

std::expected<std::optional<AcceptedClient>, SysError> LocalListener::accept_client(
    std::chrono::milliseconds timeout, FdView wake) {
  pollfd pfd[2] = {{socket_.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  const int ready = ::poll(pfd, wake ? 2 : 1, poll_timeout_ms(timeout));
  if (ready < 0) {
    if (errno == EINTR) return std::nullopt;
    return std::unexpected(SysError{errno, "poll"});
  }
  if (ready == 0 || pfd[0].revents == 0) return std::nullopt;
  Fd client(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!client) {
    const int err = errno;
    if (is_resource_shortage(err)) return std::unexpected(SysError{err, "accept4"});
    // The listener itself is unusable: waiting again would fail again.
    if (err == EBADF || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP || err == EFAULT) {
      return std::unexpected(SysError{err, "accept4"});
    }
    // Anything else concerns this one client (gone between poll and
    // accept, refused by a security module, ...): it is dropped.
    return std::nullopt;
  }
  // No credentials, no admission: the client is closed without a byte.
  // Nor without its out-of-band bytes in line, which guarded reads expect.
  auto peer = peer_credentials(client);
  if (!peer || !read_urgent_in_line(client)) {
    close_connection(std::move(client));
    return std::nullopt;
  }
  return AcceptedClient{std::move(client), *peer};
}

bool is_resource_shortage(int err) noexcept {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void shutdown_socket(FdView socket) noexcept { ::shutdown(socket.get(), SHUT_RDWR); }

std::expected<PeerCredentials, SysError> peer_credentials(const Fd& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(SysError{errno, "getsockopt"});
  }
  return PeerCredentials{static_cast<uint32_t>(cred.pid), cred.uid, cred.gid};
}

IoStep PolledSocket::read_some(std::span<std::byte> into) { return recv_step(fd_, into, MSG_DONTWAIT); }

bool read_urgent_in_line(FdView socket) noexcept {
  const int on = 1;
  return ::setsockopt(socket.get(), SOL_SOCKET, SO_OOBINLINE, &on, sizeof on) == 0;
}

IoStep GuardedSocket::read_some(std::span<std::byte> into) {
  if (into.empty()) return {0, 0};
  if (begin_ == end_ && into.size() < buffer_bytes) {
    auto state = static_cast<GuardedRead>(state_);
    const IoStep step = guarded_recv_step(fd_, std::span(buffer_), MSG_DONTWAIT, state);
    state_ = static_cast<uint8_t>(state);
    if (step.bytes <= 0) return step;
    begin_ = 0;
    end_ = static_cast<size_t>(step.bytes);
  }
  if (begin_ != end_) {
    const size_t n = std::min(into.size(), end_ - begin_);
    std::memcpy(into.data(), buffer_ + begin_, n);
    begin_ += n;
    return {static_cast<int64_t>(n), 0};
  }
  auto state = static_cast<GuardedRead>(state_);
  const IoStep step = guarded_recv_step(fd_, into, MSG_DONTWAIT, state);
  state_ = static_cast<uint8_t>(state);
  return step;
}

bool GuardedSocket::drained() const noexcept {
  if (sent_more_than_bytes() || begin_ != end_) return false;
  int unread = 0;
  return ::ioctl(fd_, SIOCINQ, &unread) == 0 && unread == 0;
}

IoStep GuardedSocket::write_some(std::span<const std::byte> head, std::span<const std::byte> tail) {
  return send_gather_step(fd_, head, tail, MSG_DONTWAIT);
}

std::expected<bool, SysError> GuardedSocket::wait_ready(Ready direction, std::chrono::milliseconds timeout) {
  // Ended: the next read says so at once.
  if (direction == Ready::read && (begin_ != end_ || static_cast<GuardedRead>(state_) == GuardedRead::ended))
    return true;
  return wait_socket_ready(fd_, direction, timeout);
}

IoStep PolledSocket::write_some(std::span<const std::byte> head, std::span<const std::byte> tail) {
  return send_gather_step(fd_, head, tail, MSG_DONTWAIT);
}

std::expected<bool, SysError> PolledSocket::wait_ready(Ready direction, std::chrono::milliseconds timeout) {
  return wait_socket_ready(fd_, direction, timeout);
}

namespace {

std::expected<bool, SysError> wait_socket_ready(int fd, Ready direction, std::chrono::milliseconds timeout) {
  pollfd pfd{fd, static_cast<short>(direction == Ready::read ? POLLIN : POLLOUT), 0};
  const int ready = ::poll(&pfd, 1, poll_timeout_ms(timeout));
  if (ready < 0) {
    if (errno == EINTR) return false;
    return std::unexpected(SysError{errno, "poll"});
  }
  return ready > 0;
}

}  // namespace

std::expected<std::vector<uint32_t>, SysError> socket_acl_users(const std::string& path) {
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (!acl) return std::unexpected(SysError{errno, "acl_get_file"});
  std::vector<uint32_t> users;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    if (::acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    if (auto* uid = static_cast<uid_t*>(::acl_get_qualifier(entry))) {
      users.push_back(static_cast<uint32_t>(*uid));
      ::acl_free(uid);
    }
  }
  ::acl_free(acl);
  return users;
}

}  // namespace vorna::platform
