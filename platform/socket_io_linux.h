// platform/socket_io_linux.h: the two socket system calls beneath every
// stream of this folder (blocking or polled): one recv, and one sendmsg that
// gathers two buffers with MSG_NOSIGNAL. Linux sources only.
#pragma once

#include <cstddef>
#include <span>

#include "platform/socket_stream.h"

namespace vorna::platform {

IoStep recv_step(int fd, std::span<std::byte> into, int flags) noexcept;
IoStep send_gather_step(int fd, std::span<const std::byte> head, std::span<const std::byte> tail,
                        int flags) noexcept;

}  // namespace vorna::platform
