// protocol/frame.h: the frame that carries every message on every pipe:
// a 32-bit little-endian payload length, then that many bytes of UTF-8 JSON.
// No magic, version, checksum or padding; frames follow one another directly.
// This file works on byte spans only; reading and writing a socket is
// transport/frame_io.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorna::protocol {

inline constexpr size_t frame_header_bytes = 4;
// Writers refuse longer payloads; a payload of exactly this length is written.
inline constexpr uint64_t max_frame_payload_bytes = 0x4000000;  // 64 MiB
// Readers' maxima, chosen by the caller; a length equal to the maximum is read.
inline constexpr uint64_t max_request_frame_bytes = 0x100000;  // 1 MiB: every request the service reads
inline constexpr uint64_t max_reply_frame_bytes = 0x4000000;   // 64 MiB: every reply

enum class FrameError : uint8_t { too_large };

// The error text of the service's frame reader and writer.
inline constexpr std::string_view frame_too_large_text = "frame too large";
// The same refusal as the development console server and the desktop
// program word it (they read and write without deadlines).
inline constexpr std::string_view frame_too_large_console_text = "프레임이 너무 큼";

[[nodiscard]] constexpr std::array<std::byte, frame_header_bytes> encode_frame_header(uint32_t payload_bytes) {
  return {std::byte(payload_bytes & 0xFF), std::byte(payload_bytes >> 8 & 0xFF),
          std::byte(payload_bytes >> 16 & 0xFF), std::byte(payload_bytes >> 24 & 0xFF)};
}

[[nodiscard]] constexpr uint32_t decode_frame_header(std::span<const std::byte, frame_header_bytes> header) {
  return uint32_t(header[0]) | uint32_t(header[1]) << 8 | uint32_t(header[2]) << 16 |
         uint32_t(header[3]) << 24;
}

// A reader's check of a declared length, made before any payload byte is read.
[[nodiscard]] constexpr std::expected<void, FrameError> check_frame_length(uint64_t payload_bytes,
                                                                           uint64_t max_payload_bytes) {
  if (payload_bytes > max_payload_bytes) return std::unexpected(FrameError::too_large);
  return {};
}

// Header and payload as the one buffer a writer sends; refuses a payload over
// max_frame_payload_bytes and builds nothing then.
[[nodiscard]] std::expected<std::vector<std::byte>, FrameError> encode_frame(std::span<const std::byte> payload);

// One whole frame found at the front of a byte stream.
struct DecodedFrame {
  std::span<const std::byte> payload;  // points into the decoded buffer
  size_t frame_bytes = 0;              // header + payload: where the next frame begins
};

// Decodes the frame at the front of `buffer`. Returns nullopt while the header
// or the payload is incomplete; refuses a declared length over
// `max_payload_bytes` as soon as the header is complete.
[[nodiscard]] std::expected<std::optional<DecodedFrame>, FrameError> decode_frame(
    std::span<const std::byte> buffer, uint64_t max_payload_bytes);

}  // namespace vorna::protocol
