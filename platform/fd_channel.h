// platform/fd_channel.h: a private channel between a parent and the child it
// starts, over which the parent hands the child connected sockets
// (SCM_RIGHTS). Nothing of it has a name in the file system: the child
// inherits its end at a fixed descriptor, and each connection is one end of
// a fresh socket pair, so no path can be swapped under either side.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include "platform/fd.h"

namespace vorna::platform {

// Where a started child finds its end of the channel.
inline constexpr int inherited_channel_fd = 3;

// Two connected sockets, both close-on-exec.
struct SocketPair {
  Fd first, second;
};

// A connected pair of stream sockets: one connection.
[[nodiscard]] std::expected<SocketPair, SysError> make_stream_pair();
// A connected pair of sequenced-packet sockets: a channel, one message per
// handed descriptor.
[[nodiscard]] std::expected<SocketPair, SysError> make_channel_pair();

// Hands `fd` over the channel as one message. Waits at most `timeout` while
// the channel is full (the receiver does not take them): ETIMEDOUT then.
// EPIPE (or ECONNRESET, when it left messages unread) once the receiver
// has closed its end.
[[nodiscard]] std::expected<void, SysError> send_descriptor(const Fd& channel, const Fd& fd,
                                                            std::chrono::milliseconds timeout);

// Waits at most `timeout` (negative: without limit) for one handed stream
// socket and takes it, close-on-exec. nullopt when none came in time, a
// signal cut the wait short, or a message carried anything but exactly one
// stream socket (whatever it carried is closed). EPIPE once the sender has
// closed its end.
[[nodiscard]] std::expected<std::optional<Fd>, SysError> receive_descriptor(const Fd& channel,
                                                                            std::chrono::milliseconds timeout);

// Takes the channel a parent left at `fd` for this process: it must be a
// sequenced-packet socket; it becomes close-on-exec. EBADF when nothing is
// there, ENOTSOCK or EPROTOTYPE when something else is.
[[nodiscard]] std::expected<Fd, SysError> adopt_inherited_channel(int fd = inherited_channel_fd);

}  // namespace vorna::platform
