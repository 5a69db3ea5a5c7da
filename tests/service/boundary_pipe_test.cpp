#include "service/boundary_pipe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <thread>

#include "protocol/frame.h"

namespace vorna::service {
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

  PipeIoOptions options(const std::atomic<bool>* stop = nullptr) {
    PipeIoOptions o;
    o.stop = stop;
    o.now = [this] { return now; };
    return o;
  }

  Clock::time_point now{};
  size_t read_pos = 0;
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

TEST(BoundaryPipe, ReadsWholeFramesUnderOneDeadline) {
  const std::string hello = frame_of("hello");
  struct Case {
    const char* name;
    std::string data;
    std::deque<Step> script;
    uint64_t limit;
    std::optional<std::string> payload;  // nullopt: fails with `fault`
    PipeFault fault = PipeFault::system;
  };
  const Case cases[] = {
      {"empty frame, no further read", frame_of("") + "next", {{100}}, 16, ""},
      {"pieces joined", hello, {{1}, {-EAGAIN}, {2}, {-EINTR}, {3}, {-EAGAIN}, {100}}, 16, "hello"},
      {"exactly the limit", hello, {{100}, {100}}, 5, "hello"},
      {"one over the limit", hello, {{100}, {100}}, 4, std::nullopt, PipeFault::too_large},
      {"end before a byte", "", {{0}}, 16, std::nullopt, PipeFault::end_of_file},
      {"end in the payload", hello.substr(0, 6), {{6}, {0}}, 16, std::nullopt, PipeFault::end_of_file},
      {"failed read", hello, {{2}, {-ECONNRESET}}, 16, std::nullopt, PipeFault::system},
      // The deadline covers the wait for the first byte...
      {"nothing for 30 s", hello, {{-EAGAIN, 30s}}, 16, std::nullopt, PipeFault::cancelled},
      // ...and the whole frame, however its pieces arrive...
      {"pieces past the deadline", hello, {{4, 10s}, {1, 10s}, {1, 10s}, {1}}, 16, std::nullopt,
       PipeFault::cancelled},
      {"trickle without waits", hello, {{4, 29s}, {1, 1s}, {1}, {1}, {1}, {1}}, 16, std::nullopt,
       PipeFault::cancelled},
      // ...but bytes that completed the frame by then are never thrown away.
      {"last byte at the deadline", hello, {{4, 29950ms}, {-EAGAIN}, {100}}, 16, "hello"},
      {"whole frame in a slow call", hello, {{100, 31s}, {100}}, 16, "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPipe pipe(c.data, c.script);
    auto got = read_frame(pipe, c.limit, pipe.options());
    if (c.payload) {
      ASSERT_TRUE(got) << pipe_error_text(got.error());
      EXPECT_EQ(text_of(*got), *c.payload);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().fault, c.fault) << pipe_error_text(got.error());
    }
  }

  // Refused after its header: not one payload byte is taken.
  ScriptedPipe over(hello, {{100}, {100}});
  ASSERT_FALSE(read_frame(over, 4, over.options()));
  EXPECT_EQ(over.read_pos, 4u);
}

TEST(BoundaryPipe, WritesWholeFramesUnderOneDeadline) {
  const std::string hello = frame_of("hello");
  struct Case {
    const char* name;
    std::deque<Step> script;
    bool ok;
    PipeFault fault = PipeFault::system;
  };
  const Case cases[] = {
      {"one write", {{100}}, true},
      {"pieces", {{3}, {-EAGAIN}, {-EINTR}, {2}, {100}}, true},
      {"zero write", {{3}, {0}}, false, PipeFault::zero_write},
      {"peer gone", {{-EPIPE}}, false, PipeFault::system},
      {"stuck for 30 s", {{3, 1s}, {-EAGAIN, 29s}}, false, PipeFault::cancelled},
      {"last byte at the deadline", {{3, 29950ms}, {-EAGAIN}, {100}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPipe pipe("", c.script);
    auto done = write_frame(pipe, std::as_bytes(std::span(std::string_view("hello"))), pipe.options());
    if (c.ok) {
      ASSERT_TRUE(done) << pipe_error_text(done.error());
      EXPECT_EQ(pipe.written, hello);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().fault, c.fault);
    }
  }
}

TEST(BoundaryPipe, WriteLimitIs64MiB) {
  std::vector<std::byte> payload(protocol::max_frame_payload_bytes + 1);
  ScriptedPipe refused("", {{INT64_MAX}});
  auto over = write_frame(refused, payload, refused.options());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().fault, PipeFault::too_large);
  EXPECT_EQ(pipe_error_text(over.error()), "frame too large");
  EXPECT_EQ(refused.written_bytes, 0u);

  payload.pop_back();
  ScriptedPipe taken("", {{INT64_MAX}});
  ASSERT_TRUE(write_frame(taken, payload, taken.options()));
  EXPECT_EQ(taken.written_bytes, payload.size() + 4);
}

TEST(BoundaryPipe, StopCancelsOnlyWhatIsIncomplete) {
  std::atomic<bool> stop{true};
  // Everything is there: the frame is read despite the stop.
  ScriptedPipe ready(frame_of("hi"), {{100}, {100}});
  EXPECT_TRUE(read_frame(ready, 16, ready.options(&stop)));
  // Nothing there: cancelled before any wait.
  ScriptedPipe idle(frame_of("hi"), {});
  auto got = read_frame(idle, 16, idle.options(&stop));
  ASSERT_FALSE(got);
  EXPECT_EQ(pipe_error_text(got.error()), "pipe cancelled/deadline");
  EXPECT_EQ(idle.waits, 0);
}

// The real thing: a socket pair, the stop flag set by another thread while
// a read and a write wait.
TEST(BoundaryPipe, StopWakesPendingSocketIo) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  platform::Fd a(pair[0]), b(pair[1]);
  std::atomic<bool> stop{false};
  PipeIoOptions options;
  options.stop = &stop;

  std::thread setter([&] {
    std::this_thread::sleep_for(50ms);
    stop = true;
  });
  auto got = read_frame(a, 16, options);
  setter.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, PipeFault::cancelled);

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
  EXPECT_EQ(sent.error().fault, PipeFault::cancelled);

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
  EXPECT_EQ(end.error().fault, PipeFault::end_of_file);
}

TEST(BoundaryPipe, ErrorTexts) {
  EXPECT_EQ(pipe_error_text({PipeFault::end_of_file}), "unexpected end of file");
  EXPECT_EQ(pipe_error_text({PipeFault::zero_write}), "failed to write whole buffer");
  EXPECT_EQ(pipe_error_text({PipeFault::system, {EPIPE, "sendmsg"}}), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace vorna::service
