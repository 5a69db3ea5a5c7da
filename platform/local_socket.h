// platform/local_socket.h: the Unix stream socket that stands for a named
// pipe of the service program: a listening socket at a path, owner-only, and
// the connections accepted on it with the peer's credentials.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/socket_stream.h"

namespace vorna::platform {

// The longest socket path a Unix socket address holds: sun_path is 108
// bytes, the last of them the closing NUL.
inline constexpr size_t max_socket_path_bytes = 107;

// Who is at the other end of a connection, as the kernel recorded it at
// connect time (SO_PEERCRED): not something the peer can claim.
struct PeerCredentials {
  uint32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct ListenOptions {
  // Mode of the socket file. Connecting needs write permission on it, so
  // 0600 admits only the owner (and root, which the peer check must refuse
  // where root is not welcome).
  uint32_t mode = 0600;
  // One further user who may connect: a POSIX ACL entry granting rw.
  std::optional<uint32_t> extra_uid;
};

struct AcceptedClient {
  Fd socket;  // blocking, close-on-exec
  PeerCredentials peer;
};

// A listening socket bound at a path. Holds an flock on "<path>.lock" for
// its life, so that two servers never take the same path. Destroying it
// removes the socket file (when the file is still the one it bound) and the
// lock file. Move-only.
class LocalListener {
 public:
  // Binds and listens at `path`. Refuses with EADDRINUSE when another
  // server holds the path (its lock is held, or a connect to the socket
  // there succeeds); refuses with EEXIST when something other than a socket
  // of ours lies there (a link, a file, another user's socket). A socket
  // file left behind by a server that has ended is removed and replaced.
  // The mode and the ACL are set before listen(): no connection is ever
  // accepted under wider rights.
  [[nodiscard]] static std::expected<LocalListener, SysError> listen(const std::string& path,
                                                                     const ListenOptions& options = {});

  LocalListener(LocalListener&&) noexcept = default;
  LocalListener& operator=(LocalListener&&) noexcept;
  LocalListener(const LocalListener&) = delete;
  LocalListener& operator=(const LocalListener&) = delete;
  ~LocalListener();

  [[nodiscard]] const std::string& path() const noexcept { return path_; }
  [[nodiscard]] const Fd& socket() const noexcept { return socket_; }

  // Replaces the ACL's extra user (none: owner only). Takes effect for the
  // next connect; connections already accepted keep going.
  [[nodiscard]] std::expected<void, SysError> set_extra_uid(std::optional<uint32_t> uid);

  // Waits at most `timeout` for a connection (a negative timeout waits
  // without limit) and accepts it, reading the peer's credentials before
  // anything else touches the connection. nullopt when none came in time,
  // `wake` (when valid) became readable, a signal cut the wait short, or the
  // one client failed (gone before the accept, credentials unreadable: it
  // is closed without a byte). Errors are a shortage of resources
  // (is_resource_shortage) or a broken listener.
  [[nodiscard]] std::expected<std::optional<AcceptedClient>, SysError> accept_client(
      std::chrono::milliseconds timeout, FdView wake = {});

 private:
  LocalListener() = default;
  void close() noexcept;

  std::string path_;
  Fd socket_;  // non-blocking
  Fd lock_;
  uint64_t bound_dev_ = 0, bound_ino_ = 0;  // the socket file we made
};

// Whether an accept failure is a shortage of the system's resources (fds,
// memory, buffers) rather than a fault of one client or of the listener.
[[nodiscard]] bool is_resource_shortage(int err) noexcept;

// The peer of a connected Unix socket.
[[nodiscard]] std::expected<PeerCredentials, SysError> peer_credentials(const Fd& socket);

// The users a socket file at `path` admits besides its owner: the named
// users of its ACL (ListenOptions::extra_uid), in the ACL's order; empty
// when it has none. Reading an ACL needs no right on the file itself, so a
// client refused by the socket can still learn whom it serves.
[[nodiscard]] std::expected<std::vector<uint32_t>, SysError> socket_acl_users(const std::string& path);

// Ends both directions of a connection (shutdown(SHUT_RDWR)) without
// closing it: a thread blocked on it wakes with the end of the stream.
void shutdown_socket(FdView socket) noexcept;

// Readiness of a connection, for the service's frame I/O.
enum class Ready : uint8_t { read, write };

// A stream whose reads and writes never block (EAGAIN when nothing can
// move now), and a bounded wait until it can move.
class PolledStream : public ByteStream {
 public:
  // true: ready (or hung up / failed: the next read or write says which);
  // false: the timeout passed.
  [[nodiscard]] virtual std::expected<bool, SysError> wait_ready(Ready direction,
                                                                 std::chrono::milliseconds timeout) = 0;
};

// A connected socket, not owned, driven with MSG_DONTWAIT and poll(); the
// descriptor itself stays blocking for other users. Writes use MSG_NOSIGNAL.
class PolledSocket final : public PolledStream {
 public:
  explicit PolledSocket(const Fd& socket) noexcept : fd_(socket.get()) {}
  IoStep read_some(std::span<std::byte> into) override;
  IoStep write_some(std::span<const std::byte> head, std::span<const std::byte> tail) override;
  [[nodiscard]] std::expected<bool, SysError> wait_ready(Ready direction, std::chrono::milliseconds timeout) override;

 private:
  int fd_;
};

// Makes a connection read its out-of-band bytes in line (SO_OOBINLINE), as
// GuardedSocket expects. accept_client does it for every connection.
[[nodiscard]] bool read_urgent_in_line(FdView socket) noexcept;

// A PolledSocket for a peer that may attach what this process must not
// take (the broker's clients and its worker): a descriptor that comes with
// the bytes is neither taken into this process nor dropped on the reading
// thread; from the first one on the connection serves the bytes already
// sent and then reads as ended, and so does it at an out-of-band byte. The
// socket reads out-of-band bytes in line (read_urgent_in_line). Close it
// with close_connection (platform/passed_fds.h). One reader at a time.
// Each guarded read costs three calls, so a small read takes up to a
// buffer's worth at once (a whole small request or reply) and serves the
// next reads from it: keep one GuardedSocket for the connection's life.
class GuardedSocket final : public PolledStream {
 public:
  explicit GuardedSocket(const Fd& socket) noexcept : fd_(socket.get()) {}
  IoStep read_some(std::span<std::byte> into) override;
  IoStep write_some(std::span<const std::byte> head, std::span<const std::byte> tail) override;
  [[nodiscard]] std::expected<bool, SysError> wait_ready(Ready direction, std::chrono::milliseconds timeout) override;
  // Bytes read from the socket and not yet read from this stream.
  [[nodiscard]] size_t buffered() const noexcept { return end_ - begin_; }
  // Whether the peer sent more than plain bytes: descriptors, or an
  // out-of-band byte. From then on the stream only serves what was already
  // sent, its reads leaving the socket's queue as it was, and then reads as
  // ended: the connection can carry no further exchange.
  [[nodiscard]] bool sent_more_than_bytes() const noexcept { return state_ != 0; }
  // Whether the connection can carry a further exchange as it stands: the
  // peer sent only plain bytes and every byte it sent so far was read from
  // this stream (none left in the buffer, none queued in the socket). One
  // call. A connection kept for later must be drained, or its next reader
  // would take the bytes of this exchange for its own.
  [[nodiscard]] bool drained() const noexcept;

 private:
  static constexpr size_t buffer_bytes = 4096;
  int fd_;
  uint8_t state_ = 0;  // socket_io_linux.h's GuardedRead
  size_t begin_ = 0, end_ = 0;
  std::byte buffer_[buffer_bytes];
};

}  // namespace vorna::platform
