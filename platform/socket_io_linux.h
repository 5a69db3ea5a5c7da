// platform/socket_io_linux.h: what every Unix socket of this folder is built
// on: its address, one receive, and one sendmsg that gathers two buffers with
// MSG_NOSIGNAL. Linux sources only.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdint>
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

// Sends the byte `tag` with the descriptor `fd` attached on `socket`, once,
// with MSG_DONTWAIT and MSG_NOSIGNAL: whether it went (errno says why not).
inline bool send_one_descriptor(int socket, int fd, char tag = 0) noexcept {
  iovec iov{&tag, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) == 1;
}

// One plain receive: for peers that may hand this process nothing it must
// not take (this user's own processes, the broker).
IoStep recv_step(int fd, std::span<std::byte> into, int flags) noexcept;
// Where a guarded read stands: reading; only peeking, since descriptors
// head the queue; ended (an out-of-band byte, or descriptors handed over).
enum class GuardedRead : uint8_t { reading, peeking, ended };

// A receive that never takes a descriptor that comes with the bytes into
// this process and never drops one on the calling thread, for a process
// that serves peers it must not trust with that (the broker): see
// socket_stream_linux.cpp. The socket must read out-of-band bytes in line
// (platform/local_socket.h's read_urgent_in_line, which accept_client
// applies to every connection). `state` belongs to the connection: one
// variable for all of its reads, from the first on (GuardedSocket keeps it).
IoStep guarded_recv_step(int fd, std::span<std::byte> into, int flags, GuardedRead& state) noexcept;
IoStep send_gather_step(int fd, std::span<const std::byte> head, std::span<const std::byte> tail,
                        int flags) noexcept;

}  // namespace vorna::platform
