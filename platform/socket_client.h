// platform/socket_client.h: the client's side of a Unix stream socket: connect
// to a path, ask who serves it, and see whether the server has hung up.
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/host_process.h"  // os_error_text

namespace vorna::platform {

// Connects a blocking, close-on-exec stream socket to `path`, waiting while
// the listener's backlog is full. ECONNREFUSED means no listener, ENOENT no
// socket file.
[[nodiscard]] std::expected<Fd, SysError> connect_unix_socket(const std::string& path);

// The same connect without any wait: EAGAIN at once while the listener's
// backlog is full. The connected socket is blocking.
[[nodiscard]] std::expected<Fd, SysError> connect_unix_socket_now(const std::string& path);

// Who is at the other end (SO_PEERCRED), read when the socket was connected.
struct PeerIdentity {
  uint32_t pid = 0;
  uint32_t uid = 0;
};
[[nodiscard]] std::expected<PeerIdentity, SysError> peer_identity(const Fd& socket);

// True when the peer has closed or reset the connection, or has sent bytes
// nobody asked for: either way the connection must not carry a new request.
// Looks with recv(MSG_PEEK | MSG_DONTWAIT), so it never waits and consumes
// nothing.
[[nodiscard]] bool peer_hung_up(const Fd& socket) noexcept;

// The effective uid of this process.
[[nodiscard]] uint32_t effective_uid() noexcept;

}  // namespace vorna::platform
