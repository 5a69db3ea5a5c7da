/*
 * Reads and writes length-prefixed frames over a polled stream, each whole frame under one
 * deadline fixed when the call starts and also ended by a stop flag. FrameClock holds that
 * deadline and sizes each wait. pump drives non-blocking transfers: it retries at once after
 * progress or EINTR, and waits for readiness only after a would-block. read_frame reads the header
 * through read_exact, checks the announced length, then fills a payload buffer that grows by
 * doubling; write_frame sends header and payload through one gathered write path.
 */
#include "service/boundary_pipe.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "protocol/frame.h"

namespace vorna::service {
namespace {

using Clock = std::chrono::steady_clock;

// The payload buffer starts at this size and doubles as bytes arrive, so a
// peer that announces 64 MiB and sends 10 bytes costs 64 KiB.
constexpr size_t first_payload_chunk_bytes = 64 * 1024;

// One frame's deadline and stop flag.
class FrameClock {
 public:
  // The deadline is taken once, here, so the header and the payload share it; options_ is a
  // reference, so the options must outlive the clock.
  explicit FrameClock(const PipeIoOptions& options)
      : options_(options), deadline_(now() + options.deadline) {}

  [[nodiscard]] Clock::time_point now() const { return options_.now ? options_.now() : Clock::now(); }
  [[nodiscard]] bool cancelled() const {
    return (options_.stop && options_.stop->load(std::memory_order_relaxed)) || now() >= deadline_;
  }
  // The next wait: one slice, or less when the deadline is nearer.
  [[nodiscard]] std::chrono::milliseconds slice() const {
    // ceil rounds up, so 0.4 ms left waits 1 ms instead of 0 and does not spin; clamp gives 0 once
    // the deadline has passed and caps at pipe_poll_slice, e.g. 250 ms left waits 100 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now());
    return std::clamp(left, std::chrono::milliseconds(0), pipe_poll_slice);
  }

 private:
  const PipeIoOptions& options_;
  const Clock::time_point deadline_;
};

// Moves bytes until `done` says the frame is complete. Every step tries the
// transfer first and looks at the stop flag and the deadline only when the
// frame is still incomplete after it: bytes that were there in time are
// never thrown away, and a peer that keeps trickling bytes is still cut off
// at the deadline.
template <class Step, class Done>
std::expected<void, PipeError> pump(platform::PolledStream& stream, platform::Ready direction,
                                    const FrameClock& clock, Step step, Done done) {
  // When done() is already true, as for an empty span, no transfer is attempted.
  while (!done()) {
    const platform::IoStep moved = step();
    // Zero bytes means the peer closed on a read, and that nothing was taken on a write.
    if (moved.bytes == 0) {
      return std::unexpected(PipeError{direction == platform::Ready::read ? PipeFault::end_of_file
                                                                          : PipeFault::zero_write});
    }
    const bool would_block = moved.bytes < 0 && (moved.err == EAGAIN || moved.err == EWOULDBLOCK);
    // EINTR is not an error here: it falls through and the transfer is retried.
    if (moved.bytes < 0 && !would_block && moved.err != EINTR) {
      return std::unexpected(
          PipeError{PipeFault::system, {moved.err, direction == platform::Ready::read ? "recv" : "sendmsg"}});
    }
    // Completion is checked before cancellation, so bytes that finished the frame as the deadline
    // passed are kept.
    if (done()) break;
    if (clock.cancelled()) return std::unexpected(PipeError{PipeFault::cancelled});
    // A transfer that moved bytes without blocking is retried at once, with no wait.
    if (!would_block) continue;
    auto waited = stream.wait_ready(direction, clock.slice());
    // Only a failed wait ends the frame; ready or timed out, the loop transfers again and then
    // rechecks the clock.
    if (!waited) return std::unexpected(PipeError{PipeFault::system, waited.error()});
  }
  return {};
}

std::expected<void, PipeError> read_exact(platform::PolledStream& stream, std::span<std::byte> into,
                                          const FrameClock& clock) {
  size_t got = 0;
  return pump(
      stream, platform::Ready::read, clock,
      [&] {
        // got counts the bytes already landed, so each read resumes right after them.
        const platform::IoStep s = stream.read_some(into.subspan(got));
        if (s.bytes > 0) got += static_cast<size_t>(s.bytes);
        return s;
      },
      [&] { return got == into.size(); });
}

}  // namespace

std::string os_error_text(const platform::SysError& error) {
  return std::string(std::strerror(error.err)) + " (os error " + std::to_string(error.err) + ")";
}

std::string pipe_error_text(const PipeError& error) {
  switch (error.fault) {
    case PipeFault::too_large: return std::string(protocol::frame_too_large_text);
    case PipeFault::cancelled: return "pipe cancelled/deadline";
    case PipeFault::end_of_file: return "unexpected end of file";
    case PipeFault::zero_write: return "failed to write whole buffer";
    case PipeFault::system: break;
  }
  return os_error_text(error.sys);
}

std::expected<std::vector<std::byte>, PipeError> read_frame(platform::PolledStream& stream,
                                                            uint64_t max_payload_bytes,
                                                            const PipeIoOptions& options) {
  const FrameClock clock(options);
  std::array<std::byte, protocol::frame_header_bytes> header{};
  if (auto ok = read_exact(stream, header, clock); !ok) return std::unexpected(ok.error());
  // The length is checked against the reader's limit before any payload memory is allocated.
  const uint32_t length = protocol::decode_frame_header(header);
  if (!protocol::check_frame_length(length, max_payload_bytes)) {
    return std::unexpected(PipeError{PipeFault::too_large});
  }
  std::vector<std::byte> payload;
  while (payload.size() < length) {
    const size_t done = payload.size();
    // For a length of 200000 the buffer goes 65536, 131072, then 200000, capped by min; each
    // read_exact fills only the newly added part. A length of 0 skips the loop.
    payload.resize(std::min<size_t>(length, std::max(first_payload_chunk_bytes, done * 2)));
    if (auto ok = read_exact(stream, std::span(payload).subspan(done), clock); !ok) {
      return std::unexpected(ok.error());
    }
  }
  return payload;
}

std::expected<void, PipeError> write_frame(platform::PolledStream& stream, std::span<const std::byte> payload,
                                           const PipeIoOptions& options) {
  // Checked before the uint32_t cast below and before any byte is written.
  if (payload.size() > protocol::max_frame_payload_bytes) return std::unexpected(PipeError{PipeFault::too_large});
  const FrameClock clock(options);
  const auto header_bytes = protocol::encode_frame_header(static_cast<uint32_t>(payload.size()));
  std::span<const std::byte> head(header_bytes);
  std::span<const std::byte> tail = payload;
  return pump(
      stream, platform::Ready::write, clock,
      [&] {
        const platform::IoStep s = stream.write_some(head, tail);
        if (s.bytes > 0) {
          const size_t n = static_cast<size_t>(s.bytes);
          // Bytes sent come out of the header first; e.g. a 4-byte head and n = 10 empty the head
          // and advance the tail by 6.
          const size_t from_head = std::min(n, head.size());
          head = head.subspan(from_head);
          tail = tail.subspan(n - from_head);
        }
        return s;
      },
      [&] { return head.empty() && tail.empty(); });
}

std::expected<std::vector<std::byte>, PipeError> read_frame(const platform::Fd& socket, uint64_t max_payload_bytes,
                                                            const PipeIoOptions& options) {
  platform::PolledSocket stream(socket);
  return read_frame(stream, max_payload_bytes, options);
}

std::expected<void, PipeError> write_frame(const platform::Fd& socket, std::span<const std::byte> payload,
                                           const PipeIoOptions& options) {
  platform::PolledSocket stream(socket);
  return write_frame(stream, payload, options);
}

bool wait_for_frame(platform::PolledStream& stream, std::chrono::milliseconds limit, const std::atomic<bool>* stop) {
  // Uses steady_clock directly; a scripted now from PipeIoOptions does not apply here.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // A zero or elapsed limit returns false without polling.
    if (left.count() <= 0) return false;
    auto ready = stream.wait_ready(platform::Ready::read, std::min(left, pipe_poll_slice));
    if (!ready) return true;  // the read that follows reports the failure
    if (*ready) return true;
  }
}

}  // namespace vorna::service
