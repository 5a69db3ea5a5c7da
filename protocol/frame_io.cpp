/*
 * Reads and writes whole length-prefixed frames over a platform byte stream and turns stream
 * failures into frame faults. read_frame reads the 4-byte header and checks the declared length
 * against the caller's maximum before touching the payload. It then grows the payload buffer step
 * by step, with read_full filling each new tail. write_frame checks the writer limit, encodes the
 * header and hands header and payload to write_full together. The Fd overloads wrap the socket in
 * a SocketStream for the one call.
 */
#include "protocol/frame_io.h"

#include <algorithm>
#include <array>

#include "protocol/frame.h"

namespace vorna::protocol {
namespace {

// The payload buffer starts at this size and doubles as bytes arrive, so a
// peer that declares 64 MiB and sends 10 bytes costs 64 KiB, and a whole
// payload costs at most twice its size in zeroing and copying.
constexpr size_t first_payload_chunk_bytes = 64 * 1024;

// `started` says whether any byte of this frame had already been taken. A close before that is a
// clean `closed`; a close after it is `truncated`. write_frame always passes true, so a close
// during a write reports `truncated`.
FrameIoError from_stream(const platform::StreamError& e, bool started) {
  switch (e.fault) {
    case platform::StreamFault::closed: return {started ? FrameIoFault::truncated : FrameIoFault::closed};
    case platform::StreamFault::truncated: return {FrameIoFault::truncated};
    case platform::StreamFault::stalled: return {FrameIoFault::stalled};
    case platform::StreamFault::system: break;
  }
  // The system case, and any fault value not listed, ends here carrying the system error.
  return {FrameIoFault::system, e.sys};
}

}  // namespace

std::string_view frame_io_fault_text(FrameIoFault fault) noexcept {
  switch (fault) {
    case FrameIoFault::too_large: return frame_too_large_text;
    case FrameIoFault::closed: return "connection closed";
    case FrameIoFault::truncated: return "connection closed in the middle of a frame";
    case FrameIoFault::stalled: return "frame write accepted no bytes";
    case FrameIoFault::system: break;
  }
  return "frame i/o failed";
}

std::expected<std::vector<std::byte>, FrameIoError> read_frame(platform::ByteStream& stream,
                                                               uint64_t max_payload_bytes) {
  std::array<std::byte, frame_header_bytes> header{};
  if (auto ok = platform::read_full(stream, header); !ok) return std::unexpected(from_stream(ok.error(), false));
  const uint32_t length = decode_frame_header(header);
  // Refused before any payload allocation: a 2 MiB length against a 1 MiB maximum returns
  // too_large with nothing more read.
  if (!check_frame_length(length, max_payload_bytes)) return std::unexpected(FrameIoError{FrameIoFault::too_large});

  std::vector<std::byte> payload;
  // A declared length of 0 skips the loop and returns an empty payload.
  while (payload.size() < length) {
    const size_t done = payload.size();
    // For a 200 KiB length the buffer goes 64 KiB, then 128 KiB, then min(200, 256) = 200 KiB.
    // Each read_full fills only the part past `done`.
    const size_t next = std::min<size_t>(length, std::max(first_payload_chunk_bytes, done * 2));
    payload.resize(next);
    if (auto ok = platform::read_full(stream, std::span(payload).subspan(done)); !ok) {
      return std::unexpected(from_stream(ok.error(), true));
    }
  }
  return payload;
}

std::expected<void, FrameIoError> write_frame(platform::ByteStream& stream, std::span<const std::byte> payload) {
  // Checked before the cast, so the length always fits 32 bits. A payload of exactly 64 MiB
  // passes.
  if (payload.size() > max_frame_payload_bytes) return std::unexpected(FrameIoError{FrameIoFault::too_large});
  const auto header = encode_frame_header(static_cast<uint32_t>(payload.size()));
  if (auto ok = platform::write_full(stream, header, payload); !ok) {
    return std::unexpected(from_stream(ok.error(), true));
  }
  return {};
}

std::expected<std::vector<std::byte>, FrameIoError> read_frame(const platform::Fd& socket,
                                                               uint64_t max_payload_bytes) {
  // The stream wraps the socket only for the length of this call.
  platform::SocketStream stream(socket);
  return read_frame(stream, max_payload_bytes);
}

std::expected<void, FrameIoError> write_frame(const platform::Fd& socket, std::span<const std::byte> payload) {
  platform::SocketStream stream(socket);
  return write_frame(stream, payload);
}

}  // namespace vorna::protocol
