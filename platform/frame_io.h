// platform/frame_io.h: reading and writing one whole frame (see
// protocol/frame.h) on a blocking stream socket. No deadlines: the call waits
// as long as the peer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace vorna::platform {

enum class FrameIoFault : uint8_t {
  too_large,  // a declared or given payload over the limit; nothing more was read or written
  closed,     // the peer closed before the first byte of a frame
  truncated,  // the peer closed in the middle of a frame
  stalled,    // a write was accepted with 0 bytes
  system,     // a failed call: see err and call
};

struct FrameIoError {
  FrameIoFault fault = FrameIoFault::system;
  SysError sys = {};  // set for FrameIoFault::system
};

// "frame too large" for too_large; a short English text for the others.
[[nodiscard]] std::string_view frame_io_fault_text(FrameIoFault fault) noexcept;

// One step of byte I/O, as the frame loops see it: bytes moved (0 is the end
// of the stream for a read), or -1 with err set. Tests script these.
struct IoStep {
  int64_t bytes = 0;
  int err = 0;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual IoStep read_some(std::span<std::byte> into) = 0;
  virtual IoStep write_some(std::span<const std::byte> from) = 0;
};

// A connected stream socket, not owned. Writes use MSG_NOSIGNAL: a closed
// peer is an EPIPE error, never a signal.
class SocketStream final : public ByteStream {
 public:
  explicit SocketStream(const Fd& socket) noexcept : fd_(socket.get()) {}
  IoStep read_some(std::span<std::byte> into) override;
  IoStep write_some(std::span<const std::byte> from) override;

 private:
  int fd_;
};

// Reads the 4 length bytes, refuses a length over `max_payload_bytes` before
// reading any payload byte, then reads the whole payload. Retries EINTR and
// short reads; every other failure (EAGAIN included) is returned.
[[nodiscard]] std::expected<std::vector<std::byte>, FrameIoError> read_frame(ByteStream& stream,
                                                                             uint64_t max_payload_bytes);
[[nodiscard]] std::expected<std::vector<std::byte>, FrameIoError> read_frame(const Fd& socket,
                                                                             uint64_t max_payload_bytes);

// Refuses a payload over 64 MiB and writes nothing then; otherwise sends the
// length and the payload as one buffer, retrying EINTR and short writes.
[[nodiscard]] std::expected<void, FrameIoError> write_frame(ByteStream& stream, std::span<const std::byte> payload);
[[nodiscard]] std::expected<void, FrameIoError> write_frame(const Fd& socket, std::span<const std::byte> payload);

}  // namespace vorna::platform
