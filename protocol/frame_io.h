// protocol/frame_io.h: reading and writing one whole frame (protocol/frame.h)
// on a byte stream (platform/socket_stream.h). No deadlines: the call waits
// as long as the peer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/socket_stream.h"

namespace vorna::protocol {

enum class FrameIoFault : uint8_t {
  too_large,  // a declared or given payload over the limit; nothing more was read or written
  closed,     // the peer closed before the first byte of a frame
  truncated,  // the peer closed in the middle of a frame
  stalled,    // a write was accepted with 0 bytes
  system,     // a failed call: see sys
};

struct FrameIoError {
  FrameIoFault fault = FrameIoFault::system;
  platform::SysError sys = {};  // set for FrameIoFault::system
};

// "frame too large" for too_large; a short English text for the others.
[[nodiscard]] std::string_view frame_io_fault_text(FrameIoFault fault) noexcept;

// Reads the 4 length bytes, refuses a length over `max_payload_bytes` before
// reading any payload byte, then reads the payload into a buffer that grows
// with the bytes that arrive, not with the length the peer declared. Retries
// EINTR and short reads; every other failure (EAGAIN included) is returned.
[[nodiscard]] std::expected<std::vector<std::byte>, FrameIoError> read_frame(platform::ByteStream& stream,
                                                                             uint64_t max_payload_bytes);
[[nodiscard]] std::expected<std::vector<std::byte>, FrameIoError> read_frame(const platform::Fd& socket,
                                                                             uint64_t max_payload_bytes);

// Refuses a payload over 64 MiB and writes nothing then; otherwise sends the
// length and the payload together in one gathered write (the payload is not
// copied), retrying EINTR and short writes.
[[nodiscard]] std::expected<void, FrameIoError> write_frame(platform::ByteStream& stream,
                                                            std::span<const std::byte> payload);
[[nodiscard]] std::expected<void, FrameIoError> write_frame(const platform::Fd& socket,
                                                            std::span<const std::byte> payload);

}  // namespace vorna::protocol
