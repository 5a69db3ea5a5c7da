// platform/socket_stream.h: byte I/O on a connected blocking stream socket,
// and the two loops every reader and writer of it needs: read exactly n
// bytes, write all of two buffers. SocketStream has no deadline: a call
// waits as long as the peer does; DeadlineSocketStream has one.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/fd.h"

namespace vorna::platform {

// One step of byte I/O: bytes moved (0 is the end of the stream for a
// read), or -1 with err set. Tests script these.
struct IoStep {
  int64_t bytes = 0;
  int err = 0;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual IoStep read_some(std::span<std::byte> into) = 0;
  // Writes from `head` and then `tail` in one call, as much as the stream takes.
  virtual IoStep write_some(std::span<const std::byte> head, std::span<const std::byte> tail) = 0;
};

// A connected stream socket, not owned. Writes gather both buffers into one
// sendmsg with MSG_NOSIGNAL: a closed peer is an EPIPE error, never a signal.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(const Fd& socket) noexcept : fd_(socket.get()) {}
  IoStep read_some(std::span<std::byte> into) override;
  IoStep write_some(std::span<const std::byte> head, std::span<const std::byte> tail) override;

 private:
  int fd_;
};

// A connected stream socket, not owned, whose reads and writes each wait
// for the socket only until one deadline, shared by every call: past it a
// call fails with ETIMEDOUT. A peer that trickles bytes is cut off there too.
class DeadlineSocketStream final : public ByteStream {
 public:
  DeadlineSocketStream(const Fd& socket, std::chrono::steady_clock::time_point deadline) noexcept
      : fd_(socket.get()), deadline_(deadline) {}
  IoStep read_some(std::span<std::byte> into) override;
  IoStep write_some(std::span<const std::byte> head, std::span<const std::byte> tail) override;

 private:
  // 0 when the socket is ready for `events`, else the errno (ETIMEDOUT).
  [[nodiscard]] int wait(short events) const noexcept;
  int fd_;
  std::chrono::steady_clock::time_point deadline_;
};

enum class StreamFault : uint8_t {
  closed,     // the end of the stream before the first byte of the call
  truncated,  // the end of the stream after some bytes of the call
  stalled,    // a write was accepted with 0 bytes
  system,     // a failed call: see sys
};

struct StreamError {
  StreamFault fault = StreamFault::system;
  SysError sys = {};  // set for StreamFault::system
};

// Fills `into` completely. Retries EINTR and short reads; every other
// failure (EAGAIN included) is returned.
[[nodiscard]] std::expected<void, StreamError> read_full(ByteStream& stream, std::span<std::byte> into);

// Writes all of `head`, then all of `tail`, without joining them into one
// buffer first. Retries EINTR and short writes; every other failure is
// returned.
[[nodiscard]] std::expected<void, StreamError> write_full(ByteStream& stream, std::span<const std::byte> head,
                                                          std::span<const std::byte> tail);

}  // namespace vorna::platform
