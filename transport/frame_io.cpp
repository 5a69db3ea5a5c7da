#include "transport/frame_io.h"

#include <algorithm>
#include <array>
#include <cerrno>

#include "protocol/frame.h"

namespace vorna::transport {
namespace {

using Clock = std::chrono::steady_clock;

// The payload buffer starts at this size and doubles as bytes arrive, so a
// peer that announces 64 MiB and sends 10 bytes costs 64 KiB, and a whole
// payload costs at most twice its size in zeroing and copying.
constexpr size_t first_payload_chunk_bytes = 64 * 1024;

// A wait with neither a deadline nor a stop flag still wakes now and then;
// nothing is checked when it does.
constexpr std::chrono::milliseconds idle_slice{60 * 60 * 1000};

// One frame's deadline and stop flag.
class FrameClock {
 public:
  explicit FrameClock(const FrameOptions& options) : options_(options) {
    if (options.deadline) deadline_ = now() + *options.deadline;
  }

  [[nodiscard]] Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }
  [[nodiscard]] bool cancelled() const {
    return (options_.stop && options_.stop->load(std::memory_order_relaxed)) || (deadline_ && now() >= *deadline_);
  }
  // The next wait: one slice, or less when the deadline is nearer.
  [[nodiscard]] std::chrono::milliseconds slice() const {
    if (!deadline_) return options_.stop ? poll_slice : idle_slice;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - now());
    return std::clamp(left, std::chrono::milliseconds(0), poll_slice);
  }

 private:
  const FrameOptions& options_;
  std::optional<Clock::time_point> deadline_;
};

// Moves bytes until `done` says the frame is complete. Every step tries the
// transfer first and looks at the stop flag and the deadline only when the
// frame is still incomplete after it: bytes that were there in time are
// never thrown away, and a peer that keeps trickling bytes is still cut off
// at the deadline. `moved` counts the bytes of the frame so far, which tells
// a peer that closed between frames from one that closed inside one.
template <class Step, class Done>
std::expected<void, Error> pump(platform::PolledStream& stream, platform::Ready direction, const FrameClock& clock,
                                const size_t& moved, Step step, Done done) {
  const bool reading = direction == platform::Ready::read;
  while (!done()) {
    const platform::IoStep got = step();
    if (got.bytes == 0) {
      if (!reading) return std::unexpected(Error{Fault::stalled});
      return std::unexpected(Error{moved > 0 ? Fault::truncated : Fault::closed});
    }
    const bool would_block = got.bytes < 0 && (got.err == EAGAIN || got.err == EWOULDBLOCK);
    if (got.bytes < 0 && !would_block && got.err != EINTR) {
      return std::unexpected(Error{Fault::system, {got.err, reading ? "recv" : "sendmsg"}});
    }
    if (done()) break;
    if (clock.cancelled()) return std::unexpected(Error{Fault::cancelled});
    if (!would_block) continue;
    auto waited = stream.wait_ready(direction, clock.slice());
    if (!waited) return std::unexpected(Error{Fault::system, waited.error()});
  }
  return {};
}

}  // namespace

std::string error_text(const Error& error) {
  switch (error.fault) {
    case Fault::too_large: return std::string(protocol::frame_too_large_text);
    case Fault::closed:
    case Fault::truncated: return "unexpected end of file";
    case Fault::cancelled: return "pipe cancelled/deadline";
    case Fault::stalled: return "failed to write whole buffer";
    case Fault::system: break;
  }
  return platform::os_error_text(error.sys);
}

std::expected<std::vector<std::byte>, Error> read_frame(platform::PolledStream& stream, uint64_t max_payload_bytes,
                                                        const FrameOptions& options) {
  const FrameClock clock(options);
  size_t moved = 0;
  auto read_into = [&](std::span<std::byte> into) {
    size_t got = 0;
    return pump(
        stream, platform::Ready::read, clock, moved,
        [&] {
          const platform::IoStep s = stream.read_some(into.subspan(got));
          if (s.bytes > 0) {
            got += static_cast<size_t>(s.bytes);
            moved += static_cast<size_t>(s.bytes);
          }
          return s;
        },
        [&] { return got == into.size(); });
  };
  std::array<std::byte, protocol::frame_header_bytes> header{};
  if (auto ok = read_into(header); !ok) return std::unexpected(ok.error());
  const uint32_t length = protocol::decode_frame_header(header);
  if (!protocol::check_frame_length(length, max_payload_bytes)) return std::unexpected(Error{Fault::too_large});
  std::vector<std::byte> payload;
  while (payload.size() < length) {
    const size_t done = payload.size();
    payload.resize(std::min<size_t>(length, std::max(first_payload_chunk_bytes, done * 2)));
    if (auto ok = read_into(std::span(payload).subspan(done)); !ok) return std::unexpected(ok.error());
  }
  return payload;
}

std::expected<void, Error> write_frame(platform::PolledStream& stream, std::span<const std::byte> payload,
                                       const FrameOptions& options) {
  if (payload.size() > protocol::max_frame_payload_bytes) return std::unexpected(Error{Fault::too_large});
  const FrameClock clock(options);
  const auto header_bytes = protocol::encode_frame_header(static_cast<uint32_t>(payload.size()));
  std::span<const std::byte> head(header_bytes);
  std::span<const std::byte> tail = payload;
  size_t moved = 0;
  return pump(
      stream, platform::Ready::write, clock, moved,
      [&] {
        const platform::IoStep s = stream.write_some(head, tail);
        if (s.bytes > 0) {
          const size_t n = static_cast<size_t>(s.bytes);
          const size_t from_head = std::min(n, head.size());
          head = head.subspan(from_head);
          tail = tail.subspan(n - from_head);
          moved += n;
        }
        return s;
      },
      [&] { return head.empty() && tail.empty(); });
}

std::expected<std::vector<std::byte>, Error> read_frame(const platform::Fd& socket, uint64_t max_payload_bytes,
                                                        const FrameOptions& options) {
  platform::PolledSocket stream(socket);
  return read_frame(stream, max_payload_bytes, options);
}

std::expected<void, Error> write_frame(const platform::Fd& socket, std::span<const std::byte> payload,
                                       const FrameOptions& options) {
  platform::PolledSocket stream(socket);
  return write_frame(stream, payload, options);
}

bool wait_for_frame(platform::PolledStream& stream, std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    auto ready = stream.wait_ready(platform::Ready::read, std::min(left, poll_slice));
    if (!ready) return true;  // the read that follows reports the failure
    if (*ready) return true;
  }
}

}  // namespace vorna::transport
