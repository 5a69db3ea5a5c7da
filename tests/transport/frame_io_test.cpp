#include "transport/frame_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "protocol/frame.h"

namespace vorna::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string frame_of(std::string_view payload) {
  const auto header = protocol::encode_frame_header(static_cast<uint32_t>(payload.size()));
  return std::string(reinterpret_cast<const char*>(header.data()), header.size()) + std::string(payload);
}

std::string text_of(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// One scripted call: bytes moved (capped by what is offered), 0 for the
// end of the stream, or -errno; and the time the call takes.
struct Step {
  int64_t bytes;
  Clock::duration takes = {};
};

// A stream and a clock driven by a script: each read or write takes the
// next step and moves the clock on by its duration; each wait moves the
// clock on by the whole timeout, as if nothing arrived. An empty script
// answers EAGAIN.
class ScriptedPipe final : public platform::PolledStream {
 public:
  ScriptedPipe(std::string data, std::deque<Step> script) : data_(std::move(data)), script_(std::move(script)) {}

  platform::IoStep read_some(std::span<std::byte> into) override {
    const Step step = next();
    if (step.bytes <= 0) return step.bytes == 0 ? platform::IoStep{0, 0} : platform::IoStep{-1, int(-step.bytes)};
    largest_read = std::max(largest_read, into.size());
    const size_t n = std::min({size_t(step.bytes), into.size(), data_.size() - read_pos});
    std::memcpy(into.data(), data_.data() + read_pos, n);
    read_pos += n;
    return {int64_t(n), 0};
  }
  platform::IoStep write_some(std::span<const std::byte> head, std::span<const std::byte> tail) override {
    const Step step = next();
    if (step.bytes <= 0) return step.bytes == 0 ? platform::IoStep{0, 0} : platform::IoStep{-1, int(-step.bytes)};
    size_t left = size_t(step.bytes);
    for (auto part : {head, tail}) {
      const size_t take = std::min(left, part.size());
      if (written_bytes + take <= 4096) written.append(reinterpret_cast<const char*>(part.data()), take);
      written_bytes += take;
      left -= take;
    }
    return {step.bytes - int64_t(left), 0};
  }
  std::expected<bool, platform::SysError> wait_ready(platform::Ready, std::chrono::milliseconds timeout) override {
    ++waits;
    now += timeout;
    return false;
  }

  FrameOptions options(const std::atomic<bool>* stop = nullptr) {
    FrameOptions o;
    o.stop = stop;
    o.deadline = 30s;
    o.now = [this] { return now; };
    return o;
  }

  Clock::time_point now{};
  size_t read_pos = 0;
  size_t largest_read = 0;  // the largest buffer a read was given
  std::string written;  // the first 4 KiB
  size_t written_bytes = 0;
  int waits = 0;

 private:
  Step next() {
    if (script_.empty()) return {-EAGAIN};
    const Step step = script_.front();
    script_.pop_front();
    now += step.takes;
    return step;
  }
  std::string data_;
  std::deque<Step> script_;
};

TEST(FrameIo, ReadsWholeFramesUnderOneDeadline) {
  const std::string hello = frame_of("hello");
  struct Case {
    const char* name;
    std::string data;
    std::deque<Step> script;
    uint64_t limit;
    std::optional<std::string> payload;  // nullopt: fails with `fault`
    Fault fault = Fault::system;
  };
  const Case cases[] = {
      {"empty frame, no further read", frame_of("") + "next", {{100}}, 16, ""},
      {"pieces joined", hello, {{1}, {-EAGAIN}, {2}, {-EINTR}, {3}, {-EAGAIN}, {100}}, 16, "hello"},
      {"exactly the limit", hello, {{100}, {100}}, 5, "hello"},
      {"one over the limit", hello, {{100}, {100}}, 4, std::nullopt, Fault::too_large},
      {"end before a byte", "", {{0}}, 16, std::nullopt, Fault::closed},
      {"end in the header", hello.substr(0, 3), {{3}, {0}}, 16, std::nullopt, Fault::truncated},
      {"end in the payload", hello.substr(0, 6), {{6}, {0}}, 16, std::nullopt, Fault::truncated},
      {"failed read", hello, {{2}, {-ECONNRESET}}, 16, std::nullopt, Fault::system},
      // The deadline covers the wait for the first byte...
      {"nothing for 30 s", hello, {{-EAGAIN, 30s}}, 16, std::nullopt, Fault::cancelled},
      // ...and the whole frame, however its pieces arrive...
      {"pieces past the deadline", hello, {{4, 10s}, {1, 10s}, {1, 10s}, {1}}, 16, std::nullopt,
       Fault::cancelled},
      {"trickle without waits", hello, {{4, 29s}, {1, 1s}, {1}, {1}, {1}, {1}}, 16, std::nullopt,
       Fault::cancelled},
      // ...but bytes that completed the frame by then are never thrown away.
      {"last byte at the deadline", hello, {{4, 29950ms}, {-EAGAIN}, {100}}, 16, "hello"},
      {"whole frame in a slow call", hello, {{100, 31s}, {100}}, 16, "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPipe pipe(c.data, c.script);
    auto got = read_frame(pipe, c.limit, pipe.options());
    if (c.payload) {
      ASSERT_TRUE(got) << error_text(got.error());
      EXPECT_EQ(text_of(*got), *c.payload);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().fault, c.fault) << error_text(got.error());
    }
  }

  // Refused after its header: not one payload byte is taken.
  ScriptedPipe over(hello, {{100}, {100}});
  ASSERT_FALSE(read_frame(over, 4, over.options()));
  EXPECT_EQ(over.read_pos, 4u);
}

TEST(FrameIo, WritesWholeFramesUnderOneDeadline) {
  const std::string hello = frame_of("hello");
  struct Case {
    const char* name;
    std::deque<Step> script;
    bool ok;
    Fault fault = Fault::system;
  };
  const Case cases[] = {
      {"one write", {{100}}, true},
      {"pieces", {{3}, {-EAGAIN}, {-EINTR}, {2}, {100}}, true},
      {"zero write", {{3}, {0}}, false, Fault::stalled},
      {"peer gone", {{-EPIPE}}, false, Fault::system},
      {"stuck for 30 s", {{3, 1s}, {-EAGAIN, 29s}}, false, Fault::cancelled},
      {"last byte at the deadline", {{3, 29950ms}, {-EAGAIN}, {100}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPipe pipe("", c.script);
    auto done = write_frame(pipe, std::as_bytes(std::span(std::string_view("hello"))), pipe.options());
    if (c.ok) {
      ASSERT_TRUE(done) << error_text(done.error());
      EXPECT_EQ(pipe.written, hello);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().fault, c.fault);
    }
  }
}

TEST(FrameIo, WriteLimitIs64MiB) {
  std::vector<std::byte> payload(protocol::max_frame_payload_bytes + 1);
  ScriptedPipe refused("", {{INT64_MAX}});
  auto over = write_frame(refused, payload, refused.options());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().fault, Fault::too_large);
  EXPECT_EQ(error_text(over.error()), "frame too large");
  EXPECT_EQ(refused.written_bytes, 0u);

  payload.pop_back();
  ScriptedPipe taken("", {{INT64_MAX}});
  ASSERT_TRUE(write_frame(taken, payload, taken.options()));
  EXPECT_EQ(taken.written_bytes, payload.size() + 4);
}

TEST(FrameIo, StopCancelsOnlyWhatIsIncomplete) {
  std::atomic<bool> stop{true};
  // Everything is there: the frame is read despite the stop.
  ScriptedPipe ready(frame_of("hi"), {{100}, {100}});
  EXPECT_TRUE(read_frame(ready, 16, ready.options(&stop)));
  // Nothing there: cancelled before any wait.
  ScriptedPipe idle(frame_of("hi"), {});
  auto got = read_frame(idle, 16, idle.options(&stop));
  ASSERT_FALSE(got);
  EXPECT_EQ(error_text(got.error()), "pipe cancelled/deadline");
  EXPECT_EQ(idle.waits, 0);
}

// The real thing: a socket pair, the stop flag set by another thread while
// a read and a write wait.
TEST(FrameIo, StopWakesPendingSocketIo) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::Fd a(pair[0]), b(pair[1]);
  std::atomic<bool> stop{false};
  FrameOptions options;
  options.stop = &stop;

  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  auto got = read_frame(a, 16, options);
  setter.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, Fault::cancelled);

  // A write that the peer never drains: the socket buffer fills, then the
  // stop cancels the rest.
  stop = false;
  std::vector<std::byte> big(16 << 20);
  setter = std::thread([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  auto sent = write_frame(a, big, options);
  setter.join();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().fault, Fault::cancelled);

  // Round trip, and the peer's close is the end of the stream.
  stop = false;
  platform::Fd c, d;
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  c.reset(pair[0]);
  d.reset(pair[1]);
  ASSERT_TRUE(write_frame(c, std::as_bytes(std::span(std::string_view("ping"))), options));
  auto ping = read_frame(d, 16, options);
  ASSERT_TRUE(ping);
  EXPECT_EQ(text_of(*ping), "ping");
  c.reset();
  auto end = read_frame(d, 16, options);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().fault, Fault::closed);
}

// Without a deadline or a stop flag the call waits as long as the peer
// does: an hour of scripted silence, then the frame.
TEST(FrameIo, NoDeadlineWaitsForThePeer) {
  ScriptedPipe slow(frame_of("late"), {{-EAGAIN, 3600s}, {-EAGAIN}, {100}, {100}});
  FrameOptions forever;
  forever.now = [&slow] { return slow.now; };
  auto got = read_frame(slow, 16, forever);
  ASSERT_TRUE(got) << error_text(got.error());
  EXPECT_EQ(text_of(*got), "late");
}

TEST(FrameIo, ErrorTexts) {
  EXPECT_EQ(error_text({Fault::closed}), "unexpected end of file");
  EXPECT_EQ(error_text({Fault::truncated}), "unexpected end of file");
  EXPECT_EQ(error_text({Fault::stalled}), "failed to write whole buffer");
  EXPECT_EQ(error_text({Fault::system, {EPIPE, "sendmsg"}}), "Broken pipe (os error 32)");
}

TEST(FrameIo, BuffersWhatArrivesNotWhatIsDeclared) {
  std::string data = frame_of("hello");
  const auto header = protocol::encode_frame_header(static_cast<uint32_t>(protocol::max_reply_frame_bytes));
  std::memcpy(data.data(), header.data(), header.size());
  ScriptedPipe cut(data, {{4}, {5}, {0}});
  auto read = read_frame(cut, protocol::max_reply_frame_bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().fault, Fault::truncated);
  EXPECT_LE(cut.largest_read, size_t{64 * 1024});

  // A whole payload of many chunks still arrives intact.
  std::string big(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  ScriptedPipe whole(frame_of(big), {{4}, {100000}, {100000}, {100000}, {100000}, {100000}, {100000}});
  auto all = read_frame(whole, protocol::max_reply_frame_bytes);
  ASSERT_TRUE(all);
  EXPECT_EQ(text_of(*all), big);
}

struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a.reset(fds[0]);
      b.reset(fds[1]);
    }
  }
  platform::Fd a, b;
};

TEST(FrameIo, RoundTripsAtTheLimitsOverASocket) {
  SocketPair pair;
  ASSERT_TRUE(pair.a && pair.b);
  const size_t sizes[] = {0, 17, protocol::max_request_frame_bytes};
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    std::vector<std::byte> payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = std::byte(i * 7);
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
  auto read = read_frame(pair.b, protocol::max_request_frame_bytes);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().fault, Fault::too_large);
  char left[2] = {};
  EXPECT_EQ(::recv(pair.b.get(), left, 2, MSG_DONTWAIT), 2);  // nothing of the payload was read

  // A writer refusal sends nothing.
  std::vector<std::byte> over(protocol::max_frame_payload_bytes + 1);
  EXPECT_EQ(write_frame(pair.a, over).error().fault, Fault::too_large);
  EXPECT_EQ(::recv(pair.b.get(), left, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(FrameIo, ReportsClosedPeers) {
  {
    SocketPair pair;
    pair.a.reset();
    EXPECT_EQ(read_frame(pair.b, 16).error().fault, Fault::closed);
  }
  {
    SocketPair pair;
    const auto frame = frame_of("hello");
    ASSERT_EQ(::send(pair.a.get(), frame.data(), 6, 0), 6);
    pair.a.reset();
    EXPECT_EQ(read_frame(pair.b, 16).error().fault, Fault::truncated);
  }
  {
    // Writing to a closed peer is an EPIPE error, not a SIGPIPE.
    SocketPair pair;
    pair.b.reset();
    const std::byte one{1};
    auto wrote = write_frame(pair.a, std::span(&one, 1));
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().fault, Fault::system);
    EXPECT_EQ(wrote.error().sys.err, EPIPE);
  }
}

}  // namespace
}  // namespace vorna::transport
