/*
 * Builds and splits length-prefixed frames: a header of frame_header_bytes holding the payload
 * length, followed by the payload. encode_frame refuses a payload above max_frame_payload_bytes.
 * decode_frame checks the announced length before waiting for the payload, and returns a view into
 * the buffer together with the total bytes it used.
 */
#include "protocol/frame.h"

#include <cstring>

namespace vorna::protocol {

std::expected<std::vector<std::byte>, FrameError> encode_frame(std::span<const std::byte> payload) {
  if (payload.size() > max_frame_payload_bytes) return std::unexpected(FrameError::too_large);
  std::vector<std::byte> frame(frame_header_bytes + payload.size());
  const auto header = encode_frame_header(static_cast<uint32_t>(payload.size()));
  std::memcpy(frame.data(), header.data(), header.size());
  if (!payload.empty()) std::memcpy(frame.data() + frame_header_bytes, payload.data(), payload.size());
  return frame;
}

std::expected<std::optional<DecodedFrame>, FrameError> decode_frame(std::span<const std::byte> buffer,
                                                                    uint64_t max_payload_bytes) {
  // Too few bytes for a header is not an error: the empty optional asks for more input.
  if (buffer.size() < frame_header_bytes) return std::nullopt;
  const uint32_t length = decode_frame_header(buffer.first<frame_header_bytes>());
  if (auto ok = check_frame_length(length, max_payload_bytes); !ok) return std::unexpected(ok.error());
  // A bad length fails at once, but a valid one still needs its whole payload, so a short buffer
  // again returns the empty optional.
  if (buffer.size() - frame_header_bytes < length) return std::nullopt;
  return DecodedFrame{buffer.subspan(frame_header_bytes, length), frame_header_bytes + length};
}

}  // namespace vorna::protocol
