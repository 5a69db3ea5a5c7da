/*
 * Tests write_full and read_full, which move whole buffers through a ByteStream. They run first
 * against ScriptedStream, a fake whose every call outcome comes from a queue of numbers, and then
 * over a real Unix socket pair. Each read_some or write_some call pops one number. A positive
 * number caps the bytes moved, 0 means end of stream (or a write that took nothing), and a
 * negative number fails with its negation as errno. The case tables check that short transfers and
 * EINTR are retried, and which StreamFault each other way of stopping yields.
 */
#include "platform/socket_stream.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <thread>

namespace vorna::platform {
namespace {

// Views the characters of s as bytes without copying, so the string must outlive the span.
std::span<const std::byte> bytes_of(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

// Each write takes the scripted number of bytes (capped by what is offered);
// a negative number fails with -n as errno. Reads hand out `data` likewise,
// 0 being the end of the stream.
class ScriptedStream final : public ByteStream {
 public:
  // One script serves both methods: every read_some or write_some call consumes the next entry.
  ScriptedStream(std::string data, std::deque<int64_t> script) : data_(std::move(data)), script_(std::move(script)) {}
  IoStep read_some(std::span<std::byte> into) override {
    const int64_t step = next();
    // Maps a scripted 0 to {0, 0} and a negative step to {-1, errno}; for example -EINTR gives
    // {-1, EINTR}.
    if (step <= 0) return step == 0 ? IoStep{0, 0} : IoStep{-1, static_cast<int>(-step)};
    // Takes the smallest of the step, the room in into and what is left of data_; with "hello" and
    // script {3, 2}, reads return 3 and then 2 bytes.
    const size_t n = std::min({static_cast<size_t>(step), into.size(), data_.size() - pos_});
    std::memcpy(into.data(), data_.data() + pos_, n);
    pos_ += n;
    return {static_cast<int64_t>(n), 0};
  }
  IoStep write_some(std::span<const std::byte> head, std::span<const std::byte> tail) override {
    const int64_t step = next();
    if (step <= 0) return step == 0 ? IoStep{0, 0} : IoStep{-1, static_cast<int>(-step)};
    size_t n = static_cast<size_t>(step);
    // Fills from head before tail. With "head" and "tail", a step of 6 takes all 4 bytes of head
    // and 2 of tail. A step of 10 leaves n at 2, so 8 is returned: never more than was offered.
    for (std::span<const std::byte> part : {head, tail}) {
      const size_t take = std::min(n, part.size());
      written.append(reinterpret_cast<const char*>(part.data()), take);
      n -= take;
    }
    return {step - static_cast<int64_t>(n), 0};
  }
  // Holds every accepted byte in the order accepted; the tests compare it with "headtail".
  std::string written;

 private:
  int64_t next() {
    // Once the script runs out, reads see end of stream and writes see a call that took nothing.
    if (script_.empty()) return 0;
    const int64_t step = script_.front();
    script_.pop_front();
    return step;
  }
  std::string data_;
  std::deque<int64_t> script_;
  size_t pos_ = 0;
};

TEST(SocketStream, WritesBothBuffersWhole) {
  struct Case {
    const char* name;
    std::deque<int64_t> script;
    std::optional<StreamFault> fault;  // none: "head" and "tail" are written whole
  };
  // In the EINTR case, 2 bytes go, EINTR is retried, then 3 takes "ad" plus "t" and the last 3
  // take "ail". A write accepting 0 bytes must end as stalled rather than loop.
  const Case cases[] = {
      {"in one call", {8}, std::nullopt},
      {"cut inside the head, then EINTR", {2, -EINTR, 3, 3}, std::nullopt},
      {"cut at the boundary", {4, 4}, std::nullopt},
      {"one byte at a time", {1, 1, 1, 1, 1, 1, 1, 1}, std::nullopt},
      {"accepted with 0 bytes", {5, 0}, StreamFault::stalled},
      {"a failed write", {-EPIPE}, StreamFault::system},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream("", c.script);
    auto wrote = write_full(stream, bytes_of("head"), bytes_of("tail"));
    if (!c.fault) {
      ASSERT_TRUE(wrote);
      EXPECT_EQ(stream.written, "headtail");
    } else {
      ASSERT_FALSE(wrote);
      EXPECT_EQ(wrote.error().fault, *c.fault);
    }
  }
}

TEST(SocketStream, ReadFullTellsAClosedStreamFromACutOne) {
  struct Case {
    const char* name;
    std::deque<int64_t> script;
    std::optional<StreamFault> fault;  // none: "hello" is read
  };
  // A 0 before any byte means closed, but a 0 after some bytes means truncated. EAGAIN is not
  // retried and is reported as a system fault.
  const Case cases[] = {
      {"short reads and EINTR", {3, -EINTR, 2}, std::nullopt},
      {"closed before the first byte", {0}, StreamFault::closed},
      {"closed after some bytes", {2, -EINTR, 0}, StreamFault::truncated},
      {"EAGAIN is not waited for", {-EAGAIN}, StreamFault::system},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream("hello", c.script);
    std::string into(5, '\0');
    auto read = read_full(stream, std::as_writable_bytes(std::span(into.data(), into.size())));
    if (!c.fault) {
      ASSERT_TRUE(read);
      EXPECT_EQ(into, "hello");
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().fault, *c.fault);
    }
  }
}

// A tail far larger than the socket's buffer goes out in many short sendmsg
// calls and arrives whole and in order.
TEST(SocketStream, GathersTwoBuffersOverASocket) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd a(fds[0]), b(fds[1]);
  // Tail of 8 MiB; each byte depends on its position and its 4096-byte block, so a chunk arriving
  // repeated or out of place would not match.
  std::string tail(8 << 20, '\0');
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>(i * 31 + i / 4096);
  // Writes from another thread, because the socket buffer cannot hold 8 MiB and the writer blocks
  // until this thread reads.
  std::thread writer([&] {
    SocketStream out(a);
    EXPECT_TRUE(write_full(out, bytes_of("HEAD"), bytes_of(tail)));
  });
  std::string got(4 + tail.size(), '\0');
  SocketStream in(b);
  auto read = read_full(in, std::as_writable_bytes(std::span(got.data(), got.size())));
  // Joined before the assertions, since destroying a joinable std::thread calls std::terminate.
  writer.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(got.substr(0, 4), "HEAD");
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 8 MiB strings.
  EXPECT_TRUE(got.substr(4) == tail);
}

}  // namespace
}  // namespace vorna::platform
