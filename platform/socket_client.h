// platform/socket_client.h: the client's side of a Unix stream socket: the
// one connect to a path, and whether the server has hung up. Who serves it is
// peer_credentials (platform/local_socket.h).
#pragma once
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace vorna::platform {

// Connects a blocking, close-on-exec stream socket to `path`, waiting while
// the listener's backlog is full. ECONNREFUSED means no listener, ENOENT no
// socket file.
[[nodiscard]] std::expected<Fd, SysError> connect_unix_socket(const std::string& path);

// The same connect without any wait: EAGAIN at once while the listener's
// backlog is full. The connected socket is blocking.
[[nodiscard]] std::expected<Fd, SysError> connect_unix_socket_now(const std::string& path);

// True when the peer has closed or reset the connection, or has sent bytes
// nobody asked for: either way the connection must not carry a new request.
// Looks with recv(MSG_PEEK | MSG_DONTWAIT), so it never waits and consumes
// nothing.
[[nodiscard]] bool peer_hung_up(const Fd& socket) noexcept;

// The effective uid of this process: the user a peer must be to count as
// "the same user".
[[nodiscard]] uint32_t effective_uid() noexcept;

}  // namespace vorna::platform
