/*
 * Tests read_frame and write_frame against ScriptedStream, whose read and write results are given
 * one step at a time, and against a real Unix socket pair. The scripted cases cover short
 * transfers, EINTR retries, end of stream at each point of a frame and outright failures, and
 * check which fault each one ends in. The socket cases carry payloads at the size limits, with a
 * writer thread feeding the reader. They also show that a refused length leaves its payload unread
 * and that a refused write sends nothing.
 */
#include "protocol/frame_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <thread>

#include "protocol/frame.h"

namespace vorna::protocol {
namespace {

using platform::ByteStream;
using platform::Fd;
using platform::IoStep;

// Plays back scripted read results: n > 0 hands out the next n bytes of
// `data`, 0 is the end of the stream, a negative value fails with -n as errno.
// Notes the largest buffer a read was offered and where each write's tail
// pointed.
class ScriptedStream final : public ByteStream {
 public:
  ScriptedStream(std::vector<std::byte> data, std::deque<int64_t> script)
      : data_(std::move(data)), script_(std::move(script)) {}
  // Each call uses one script step. A step is cut to the smallest of itself, the offered span and
  // the data left, so a step of 5 into a 4-byte span hands out 4 bytes.
  IoStep read_some(std::span<std::byte> into) override {
    largest_read = std::max(largest_read, into.size());
    // Once the script runs out, every read reports end of stream, so a reader that asks for more
    // than was scripted sees the peer close.
    if (script_.empty()) return {0, 0};
    const int64_t step = script_.front();
    script_.pop_front();
    if (step < 0) return {-1, static_cast<int>(-step)};
    const size_t n = std::min({static_cast<size_t>(step), into.size(), data_.size() - pos_});
    std::memcpy(into.data(), data_.data() + pos_, n);
    pos_ += n;
    return {static_cast<int64_t>(n), 0};
  }
  // A step is spent on head first and then on tail. For example, a step of 5 against a 2-byte head
  // and a 5-byte tail records 2 header bytes and 3 payload bytes. Any surplus beyond both spans
  // stays in n and is subtracted, so the reported count is never more than was offered.
  IoStep write_some(std::span<const std::byte> head, std::span<const std::byte> tail) override {
    if (!tail.empty()) tails.push_back(tail.data());
    // Once the script runs out, every write reports 0 bytes accepted.
    if (script_.empty()) return {0, 0};
    const int64_t step = script_.front();
    script_.pop_front();
    if (step < 0) return {-1, static_cast<int>(-step)};
    size_t n = static_cast<size_t>(step);
    for (std::span<const std::byte> part : {head, tail}) {
      const size_t take = std::min(n, part.size());
      written.insert(written.end(), part.begin(), part.begin() + static_cast<ptrdiff_t>(take));
      n -= take;
    }
    return {step - static_cast<int64_t>(n), 0};
  }
  std::vector<std::byte> written;
  std::vector<const std::byte*> tails;
  size_t largest_read = 0;

 private:
  std::vector<std::byte> data_;
  std::deque<int64_t> script_;
  size_t pos_ = 0;
};

// Skips memcpy on empty input, where data() may be null; memcpy with a null pointer is undefined
// even for zero bytes.
std::vector<std::byte> bytes_of(std::string_view s) {
  std::vector<std::byte> out(s.size());
  if (!s.empty()) std::memcpy(out.data(), s.data(), s.size());
  return out;
}

// Joins the encoded header and the payload as strings, giving the whole frame as bytes.
std::vector<std::byte> frame_of(std::string_view payload) {
  const auto header = encode_frame_header(static_cast<uint32_t>(payload.size()));
  return bytes_of(std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(payload));
}

TEST(FrameIo, ScriptedReads) {
  struct Case {
    const char* name;
    std::deque<int64_t> script;
    std::optional<FrameIoFault> fault;  // none: the payload "hello" is read
  };
  // Each script splits the same 9-byte frame differently. The short-read case gives 3 + 1 header
  // bytes and 2 + 3 payload bytes, with EINTR steps between them that must be retried, not
  // reported.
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
    auto read = read_frame(stream, max_request_frame_bytes);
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
  // The steps 2, 5 and 2 add up to 9, the 4-byte header plus the 5-byte payload. The EINTR between
  // the first two steps must not end the write.
  ScriptedStream partial({}, {2, -EINTR, 5, 2});
  ASSERT_TRUE(write_frame(partial, payload));
  EXPECT_EQ(partial.written, frame_of("hello"));

  // The payload leaves from the caller's buffer, never from a copy of it.
  ASSERT_FALSE(partial.tails.empty());
  for (const std::byte* tail : partial.tails) {
    EXPECT_GE(tail, payload.data());
    EXPECT_LT(tail, payload.data() + payload.size());
  }

  // After 2 bytes the stream accepts 0, which write_frame must report as stalled instead of
  // retrying forever.
  ScriptedStream stalled({}, {2, 0});
  EXPECT_EQ(write_frame(stalled, payload).error().fault, FrameIoFault::stalled);

  ScriptedStream untouched({}, {});
  // One byte over max_frame_payload_bytes, so the write must be refused before anything reaches
  // the stream.
  std::vector<std::byte> over(max_frame_payload_bytes + 1);
  auto refused = write_frame(untouched, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, FrameIoFault::too_large);
  EXPECT_EQ(frame_io_fault_text(refused.error().fault), "frame too large");
  EXPECT_TRUE(untouched.written.empty());
}

// A peer may declare the largest length and send almost nothing: the
// reader's buffer follows the bytes that arrive, not the declared length.
TEST(FrameIo, BuffersWhatArrivesNotWhatIsDeclared) {
  // The header declares max_reply_frame_bytes, but only 5 payload bytes follow before the script
  // ends the stream.
  std::vector<std::byte> data = bytes_of(std::string(4, '\0') + "hello");
  const auto header = encode_frame_header(static_cast<uint32_t>(max_reply_frame_bytes));
  std::memcpy(data.data(), header.data(), header.size());
  ScriptedStream cut(data, {4, 5, 0});
  auto read = read_frame(cut, max_reply_frame_bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().fault, FrameIoFault::truncated);
  // The reader never offered read_some a span larger than 64 KiB, so its buffer grew with the
  // bytes received, not with the declared length.
  EXPECT_LE(cut.largest_read, size_t{64 * 1024});

  // A whole payload of many chunks still arrives intact.
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  // The payload is 307207 bytes. Even if each read is cut to 64 KiB, the six 100000-byte steps
  // yield up to 393216 bytes, enough to finish the frame.
  ScriptedStream whole(frame_of(big), {4, 100000, 100000, 100000, 100000, 100000, 100000});
  auto all = read_frame(whole, max_reply_frame_bytes);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, bytes_of(big));
}

// If socketpair fails, both ends stay empty; each test asserts both are set before using them.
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
  const size_t sizes[] = {0, 17, max_request_frame_bytes};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<std::byte> payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = std::byte(i * 7);
    // The write runs on its own thread because a frame larger than the socket buffer blocks the
    // writer until the main thread reads from the other end.
    std::thread writer([&] { ASSERT_TRUE(write_frame(pair.a, payload)); });
    auto read = read_frame(pair.b, max_request_frame_bytes);
    writer.join();
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, payload);
  }

  // A reply of exactly 64 MiB passes with the reply limit.
  std::vector<std::byte> reply(max_reply_frame_bytes, std::byte{'r'});
  std::thread writer([&] { ASSERT_TRUE(write_frame(pair.a, reply)); });
  auto read = read_frame(pair.b, max_reply_frame_bytes);
  writer.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), reply.size());
}

TEST(FrameIo, RefusesAnOversizedLengthBeforeItsPayload) {
  SocketPair pair;
  ASSERT_TRUE(pair.a && pair.b);
  // The header declares one byte over the request limit; two payload bytes follow.
  const auto header = encode_frame_header(static_cast<uint32_t>(max_request_frame_bytes + 1));
  // Header and payload are sent raw with send, so read_frame sees a length it must refuse with the
  // payload already waiting behind it.
  ASSERT_EQ(::send(pair.a.get(), header.data(), header.size(), 0), 4);
  ASSERT_EQ(::send(pair.a.get(), "xy", 2, 0), 2);
  auto read = read_frame(pair.b, max_request_frame_bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().fault, FrameIoFault::too_large);
  char left[2] = {};
  EXPECT_EQ(::recv(pair.b.get(), left, 2, MSG_DONTWAIT), 2);  // nothing of the payload was read

  // A writer refusal sends nothing.
  std::vector<std::byte> over(max_frame_payload_bytes + 1);
  EXPECT_EQ(write_frame(pair.a, over).error().fault, FrameIoFault::too_large);
  // With nothing queued, a non-blocking recv fails with EAGAIN, which shows the refused write sent
  // no header either.
  EXPECT_EQ(::recv(pair.b.get(), left, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(FrameIo, ReportsClosedPeers) {
  {
    SocketPair pair;
    pair.a.reset();
    // The peer closed before sending any byte, so the read ends as closed, not truncated.
    EXPECT_EQ(read_frame(pair.b, 16).error().fault, FrameIoFault::closed);
  }
  {
    SocketPair pair;
    const auto frame = frame_of("hello");
    // Sends the 4-byte header and 2 of the 5 payload bytes, so the close comes inside the payload.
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
    // That the process reaches this check shows no SIGPIPE ended it; the failure is reported with
    // errno EPIPE.
    EXPECT_EQ(wrote.error().sys.err, EPIPE);
  }
}

}  // namespace
}  // namespace vorna::protocol
