// platform/socket_io_linux.h: what every Unix socket of this folder is built
// on: its address, one receive, and one sendmsg that gathers two buffers with
// MSG_NOSIGNAL. Linux sources only.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/fd.h"
#include "platform/socket_stream.h"

namespace vorna::platform {

// The address of the socket file at `path`: ENAMETOOLONG, named after
// `call`, for an empty path or one longer than sun_path holds with its NUL.
std::expected<sockaddr_un, SysError> socket_address(const std::string& path, std::string_view call);

// Hands `take` each descriptor that the received `msg` carries, as an owned Fd.
template <class Take>
void take_passed_descriptors(msghdr& msg, Take&& take) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int raw = -1;
      std::memcpy(&raw, CMSG_DATA(c) + i * sizeof(int), sizeof raw);
      take(Fd(raw));
    }
  }
}

// Never takes a descriptor that comes with the bytes into this process: the
// bytes are peeked without room for one and consumed only when none came
// with them. From the first message with descriptors on, the socket is
// only peeked (SO_PEEK_OFF): it serves the bytes already sent, then reads
// as ended, and its queue goes with it when it is closed
// (platform/passed_fds.h's close_connection).
IoStep recv_step(int fd, std::span<std::byte> into, int flags) noexcept;
IoStep send_gather_step(int fd, std::span<const std::byte> head, std::span<const std::byte> tail,
                        int flags) noexcept;

}  // namespace vorna::platform
