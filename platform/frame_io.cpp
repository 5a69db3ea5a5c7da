/*
 * Moves length-prefixed frames over a ByteStream. read_frame reads the fixed header, checks the
 * declared length against the caller's limit, then reads the payload. write_frame builds the
 * header and payload in one buffer and writes until it is all sent. Both paths retry EINTR and
 * short transfers, and map end of stream and zero-byte writes to distinct FrameIoFault values. The
 * Fd overloads wrap the socket in a SocketStream for the one call.
 */
#include "platform/frame_io.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "protocol/frame.h"

namespace vorna::platform {
namespace {

// Fills `into` completely. `started` tells whether bytes of this frame were
// read before, so that an end of stream is a clean close or a cut frame.
std::expected<void, FrameIoError> read_full(ByteStream& stream, std::span<std::byte> into, bool started) {
  size_t done = 0;
  while (done < into.size()) {
    const IoStep step = stream.read_some(into.subspan(done));
    if (step.bytes < 0) {
      if (step.err == EINTR) continue;
      return std::unexpected(FrameIoError{FrameIoFault::system, SysError{step.err, "recv"}});
    }
    if (step.bytes == 0) {
      // A close before any header byte is a clean close. A close part way into the header (for
      // example 2 of 4 bytes read) or at any point in the payload (started) is truncated.
      const bool cut = started || done > 0;
      return std::unexpected(FrameIoError{cut ? FrameIoFault::truncated : FrameIoFault::closed});
    }
    done += static_cast<size_t>(step.bytes);
  }
  return {};
}

}  // namespace

std::string_view frame_io_fault_text(FrameIoFault fault) noexcept {
  switch (fault) {
    case FrameIoFault::too_large: return protocol::frame_too_large_text;
    case FrameIoFault::closed: return "connection closed";
    case FrameIoFault::truncated: return "connection closed in the middle of a frame";
    case FrameIoFault::stalled: return "frame write accepted no bytes";
    // system falls through to the generic text; its detail lives in FrameIoError::sys.
    case FrameIoFault::system: break;
  }
  return "frame i/o failed";
}

std::expected<std::vector<std::byte>, FrameIoError> read_frame(ByteStream& stream, uint64_t max_payload_bytes) {
  std::array<std::byte, protocol::frame_header_bytes> header{};
  if (auto ok = read_full(stream, header, false); !ok) return std::unexpected(ok.error());
  const uint32_t length = protocol::decode_frame_header(header);
  // Checked before the vector is sized, so a declared length over the limit allocates nothing and
  // reads no payload byte.
  if (!protocol::check_frame_length(length, max_payload_bytes)) {
    return std::unexpected(FrameIoError{FrameIoFault::too_large});
  }
  // A zero length gives an empty payload; read_full returns at once for an empty span.
  std::vector<std::byte> payload(length);
  if (auto ok = read_full(stream, payload, true); !ok) return std::unexpected(ok.error());
  return payload;
}

std::expected<void, FrameIoError> write_frame(ByteStream& stream, std::span<const std::byte> payload) {
  if (payload.size() > protocol::max_frame_payload_bytes) {
    return std::unexpected(FrameIoError{FrameIoFault::too_large});
  }
  // Length and payload leave as one buffer (protocol/ is linked above
  // platform/, so only its inline header helpers are used here).
  std::vector<std::byte> frame(protocol::frame_header_bytes + payload.size());
  const auto header = protocol::encode_frame_header(static_cast<uint32_t>(payload.size()));
  std::memcpy(frame.data(), header.data(), header.size());
  // Skipped for an empty payload, whose data() may be null, which memcpy does not accept even with
  // size 0.
  if (!payload.empty()) std::memcpy(frame.data() + header.size(), payload.data(), payload.size());
  std::span<const std::byte> left(frame);
  while (!left.empty()) {
    const IoStep step = stream.write_some(left);
    if (step.bytes < 0) {
      if (step.err == EINTR) continue;
      return std::unexpected(FrameIoError{FrameIoFault::system, SysError{step.err, "send"}});
    }
    // A write that accepts nothing would spin, so it ends the frame as stalled.
    if (step.bytes == 0) return std::unexpected(FrameIoError{FrameIoFault::stalled});
    left = left.subspan(static_cast<size_t>(step.bytes));
  }
  return {};
}

std::expected<std::vector<std::byte>, FrameIoError> read_frame(const Fd& socket, uint64_t max_payload_bytes) {
  // SocketStream only borrows the descriptor number, so the Fd must stay open for the call.
  SocketStream stream(socket);
  return read_frame(stream, max_payload_bytes);
}

std::expected<void, FrameIoError> write_frame(const Fd& socket, std::span<const std::byte> payload) {
  SocketStream stream(socket);
  return write_frame(stream, payload);
}

}  // namespace vorna::platform
