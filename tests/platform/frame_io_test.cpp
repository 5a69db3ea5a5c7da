/*
 * Tests read_frame and write_frame, which move one frame (a header from
 * protocol::encode_frame_header, then the payload) over a ByteStream. ScriptedStream feeds them
 * short reads and writes, EINTR, end of stream and errors step by step; socket pairs check round
 * trips at the size limits, refusal of an oversized length before its payload, and reports on
 * closed peers. Each failure carries a FrameIoFault, and for system faults the errno.
 */
#include "platform/frame_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>

#include "protocol/frame.h"

namespace vorna::platform {
namespace {

// Plays back scripted read results: n > 0 hands out the next n bytes of
// `data`, 0 is the end of the stream, a negative value fails with -n as errno.
class ScriptedStream final : public ByteStream {
 public:
  ScriptedStream(std::vector<std::byte> data, std::deque<int64_t> script)
      : data_(std::move(data)), script_(std::move(script)) {}
  // An empty script reads as end of stream. A positive step is capped by the buffer and by the
  // bytes left, so a step past the data hands out only what remains.
  IoStep read_some(std::span<std::byte> into) override {
    if (script_.empty()) return {0, 0};
    const int64_t step = script_.front();
    script_.pop_front();
    if (step < 0) return {-1, static_cast<int>(-step)};
    const size_t n = std::min({static_cast<size_t>(step), into.size(), data_.size() - pos_});
    std::memcpy(into.data(), data_.data() + pos_, n);
    pos_ += n;
    return {static_cast<int64_t>(n), 0};
  }
  // Draws on the same script as reads; the accepted bytes are appended to written.
  IoStep write_some(std::span<const std::byte> from) override {
    if (script_.empty()) return {0, 0};
    const int64_t step = script_.front();
    script_.pop_front();
    if (step < 0) return {-1, static_cast<int>(-step)};
    const size_t n = std::min(static_cast<size_t>(step), from.size());
    const size_t old = written.size();
    written.resize(old + n);
    if (n) std::memcpy(written.data() + old, from.data(), n);
    return {static_cast<int64_t>(n), 0};
  }
  std::vector<std::byte> written;

 private:
  std::vector<std::byte> data_;
  std::deque<int64_t> script_;
  size_t pos_ = 0;
};

std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out(s.size());
  if (!s.empty()) std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// For "hello" this gives the 4-byte header and then 5 payload bytes, 9 bytes in all, which is what
// the script {4, 5} reads whole.
std::vector<std::byte> frame_of(std::string_view payload) {
  const auto header = protocol::encode_frame_header(static_cast<uint32_t>(payload.size()));
  return bytes_of(std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(payload));
}

TEST(FrameIo, ScriptedReads) {
  struct Case {
    const char* name;
    std::deque<int64_t> script;
    std::optional<FrameIoFault> fault;  // none: the payload "hello" is read
  };
  // Short reads add up to 3+1+2+3 = 9 bytes, with each EINTR retried. An end of stream before any
  // byte is closed, while one after 3 header bytes or after 4+2 bytes is truncated.
  const Case cases[] = {
      {"whole reads", {4, 5}, std::nullopt},
      {"short reads and EINTR", {3, -EINTR, 1, 2, -EINTR, 3}, std::nullopt},
      {"closed before a frame", {0}, FrameIoFault::closed},
      {"closed within the header", {3, -EINTR, 0}, FrameIoFault::truncated},
      {"closed within the payload", {4, 2, 0}, FrameIoFault::truncated},
      {"a failed read", {4, -ECONNRESET}, FrameIoFault::system},
      {"EAGAIN is not waited for", {-EAGAIN}, FrameIoFault::system},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream(frame_of("hello"), c.script);
    auto read = read_frame(stream, protocol::max_request_frame_bytes);
    if (!c.fault) {
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, bytes_of("hello"));
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().fault, *c.fault);
    }
  }
}

TEST(FrameIo, ScriptedWrites) {
  const std::vector<std::byte> payload = bytes_of("hello");
  // 2 header bytes, an EINTR that is retried, then 5 and 2: the whole 9-byte frame.
  ScriptedStream partial({}, {2, -EINTR, 5, 2});
  ASSERT_TRUE(write_frame(partial, payload));
  EXPECT_EQ(partial.written, frame_of("hello"));

  // A write step that takes no bytes ends the frame as stalled.
  ScriptedStream stalled({}, {2, 0});
  EXPECT_EQ(write_frame(stalled, payload).error().fault, FrameIoFault::stalled);

  ScriptedStream untouched({}, {});
  // One byte past the payload limit is refused as too_large before anything is written.
  std::vector<std::byte> over(protocol::max_frame_payload_bytes + 1);
  auto refused = write_frame(untouched, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, FrameIoFault::too_large);
  EXPECT_EQ(frame_io_fault_text(refused.error().fault), "frame too large");
  EXPECT_TRUE(untouched.written.empty());
}

// If socketpair fails both stay invalid, which each test checks before going on.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
  Fd a, b;
};

TEST(FrameIo, RoundTripsAtTheLimitsOverASocket) {
  SocketPair pair;
  ASSERT_TRUE(pair.a && pair.b);
  const size_t sizes[] = {0, 17, protocol::max_request_frame_bytes};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<std::byte> payload(size);
    // i*7 wraps modulo 256, so a byte misplaced within the payload would show.
    for (size_t i = 0; i < size; ++i) payload[i] = std::byte(i * 7);
    // The writer runs on its own thread so that a payload larger than the socket's buffer can be
    // read while it is still being written.
    std::thread writer([&] { ASSERT_TRUE(write_frame(pair.a, payload)); });
    auto read = read_frame(pair.b, protocol::max_request_frame_bytes);
    writer.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, payload);
  }

  // A reply of exactly 64 MiB passes with the reply limit.
  std::vector<std::byte> reply(protocol::max_reply_frame_bytes, std::byte{'r'});
  std::thread writer([&] { ASSERT_TRUE(write_frame(pair.a, reply)); });
  auto read = read_frame(pair.b, protocol::max_reply_frame_bytes);
  writer.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), reply.size());
}

TEST(FrameIo, RefusesAnOversizedLengthBeforeItsPayload) {
  SocketPair pair;
  ASSERT_TRUE(pair.a && pair.b);
  // The header declares one byte over the request limit; two payload bytes follow.
  const auto header = protocol::encode_frame_header(static_cast<uint32_t>(protocol::max_request_frame_bytes + 1));
  ASSERT_EQ(::send(pair.a.get(), header.data(), header.size(), 0), 4);
  ASSERT_EQ(::send(pair.a.get(), "xy", 2, 0), 2);
  // The length is checked as soon as the header is read, before any payload byte is taken.
  auto read = read_frame(pair.b, protocol::max_request_frame_bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().fault, FrameIoFault::too_large);
  char left[2] = {};
  EXPECT_EQ(::recv(pair.b.get(), left, 2, MSG_DONTWAIT), 2);  // nothing of the payload was read

  // A writer refusal sends nothing.
  std::vector<std::byte> over(protocol::max_frame_payload_bytes + 1);
  EXPECT_EQ(write_frame(pair.a, over).error().fault, FrameIoFault::too_large);
  // Nothing at all is left on the socket: the two payload bytes were taken above, and the refused
  // write added none.
  EXPECT_EQ(::recv(pair.b.get(), left, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(FrameIo, ReportsClosedPeers) {
  {
    SocketPair pair;
    pair.a.reset();
    // The peer closed before sending any byte: closed, not truncated.
    EXPECT_EQ(read_frame(pair.b, 16).error().fault, FrameIoFault::closed);
  }
  {
    SocketPair pair;
    const auto frame = frame_of("hello");
    // Six bytes are the whole header and one payload byte, then the close: truncated.
    ASSERT_EQ(::send(pair.a.get(), frame.data(), 6, 0), 6);
    pair.a.reset();
    EXPECT_EQ(read_frame(pair.b, 16).error().fault, FrameIoFault::truncated);
  }
  {
    // Writing to a closed peer is an EPIPE error, not a SIGPIPE.
    SocketPair pair;
    pair.b.reset();
    const std::byte one{1};
    auto wrote = write_frame(pair.a, std::span(&one, 1));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().fault, FrameIoFault::system);
    EXPECT_EQ(wrote.error().sys.err, EPIPE);
  }
}

}  // namespace
}  // namespace vorna::platform
