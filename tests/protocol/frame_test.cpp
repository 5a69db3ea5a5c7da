/*
 * Tests the frame format itself: a 4-byte little-endian length before the payload. Decoding works
 * on a growing buffer, reporting a missing tail as not yet complete rather than as an error.
 * Length limits apply both when decoding a header and when encoding a payload.
 */
#include "protocol/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorna::protocol {
namespace {

std::vector<std::byte> bytes(std::string_view s) {
  std::vector<std::byte> out(s.size());
  for (size_t i = 0; i < s.size(); ++i) out[i] = std::byte(s[i]);
  return out;
}

TEST(Frame, LengthIsLittleEndianBeforeThePayload) {
  auto frame = encode_frame(bytes("{}"));
  ASSERT_TRUE(frame);
  // Length 2 encodes as 02 00 00 00, least significant byte first.
  EXPECT_EQ(*frame, bytes(std::string("\x02\x00\x00\x00{}", 6)));
  // 0x01020304 puts 0x04 in the first byte and 0x01 in the last, and decoding gives back the same
  // value.
  const auto header = encode_frame_header(0x01020304);
  EXPECT_EQ(header[0], std::byte{0x04});
  EXPECT_EQ(header[3], std::byte{0x01});
  EXPECT_EQ(decode_frame_header(header), 0x01020304u);

  auto empty = encode_frame({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), frame_header_bytes);
}

TEST(Frame, DecodesFramesBackToBackAndWaitsForMissingBytes) {
  std::vector<std::byte> stream = *encode_frame(bytes("abc"));
  const auto second = *encode_frame({});
  stream.insert(stream.end(), second.begin(), second.end());

  // The two frames take 7 and 4 bytes. Every prefix shorter than 7 decodes successfully to an
  // empty result, meaning more bytes are needed.
  for (size_t cut = 0; cut < 7; ++cut) {
    SCOPED_TRACE(cut);
    auto partial = decode_frame(std::span(stream).first(cut), max_request_frame_bytes);
    ASSERT_TRUE(partial);
    EXPECT_FALSE(*partial);
  }
  auto first = decode_frame(stream, max_request_frame_bytes);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(std::vector<std::byte>((*first)->payload.begin(), (*first)->payload.end()), bytes("abc"));
  // The first result's frame_bytes, 7, is where the next frame starts in the same buffer.
  auto next = decode_frame(std::span(stream).subspan((*first)->frame_bytes), max_request_frame_bytes);
  ASSERT_TRUE(next && *next);
  EXPECT_TRUE((*next)->payload.empty());
  EXPECT_EQ((*next)->frame_bytes, frame_header_bytes);
}

TEST(Frame, RefusesLengthsOverTheLimit) {
  // A length equal to the maximum is accepted; one more is refused from the
  // header alone.
  const auto at_limit = encode_frame_header(static_cast<uint32_t>(max_request_frame_bytes));
  // A header declaring exactly the limit, with no payload yet, is waiting for more bytes, not
  // refused.
  auto waiting = decode_frame(at_limit, max_request_frame_bytes);
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(*waiting);
  const auto over = encode_frame_header(static_cast<uint32_t>(max_request_frame_bytes + 1));
  EXPECT_EQ(decode_frame(over, max_request_frame_bytes).error(), FrameError::too_large);
  EXPECT_TRUE(check_frame_length(max_reply_frame_bytes, max_reply_frame_bytes));
  EXPECT_FALSE(check_frame_length(max_reply_frame_bytes + 1, max_reply_frame_bytes));

  // The writer's limit: exactly 64 MiB is written, one byte more is refused.
  std::vector<std::byte> payload(max_frame_payload_bytes);
  auto frame = encode_frame(payload);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), max_frame_payload_bytes + frame_header_bytes);
  payload.push_back(std::byte{0});
  EXPECT_EQ(encode_frame(payload).error(), FrameError::too_large);
}

}  // namespace
}  // namespace vorna::protocol
