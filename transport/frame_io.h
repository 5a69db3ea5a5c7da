// transport/frame_io.h: the one reader and writer of whole frames
// (protocol/frame.h) on a stream socket, and the one name for what can go
// wrong on it. A call may carry a deadline, taken when it starts and
// covering the wait for the first byte, the header and the payload, and a
// stop flag that cancels it; without either it waits as long as the peer
// does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/local_socket.h"

namespace vorna::transport {

enum class Fault : uint8_t {
  too_large,  // an announced length over the reader's limit, or a payload over 64 MiB given to the writer
  closed,     // the peer closed before the first byte of a frame
  truncated,  // the peer closed in the middle of a frame
  cancelled,  // the deadline passed or the stop flag was set while the frame was incomplete
  stalled,    // a write moved 0 bytes before the frame was written
  system,     // a failed call: see sys
};

struct Error {
  Fault fault = Fault::system;
  platform::SysError sys = {};  // set for Fault::system
};

// "frame too large", "unexpected end of file" (closed or truncated), "pipe
// cancelled/deadline", "failed to write whole buffer", or the system's
// message (platform::os_error_text). The broker sends these to its clients.
[[nodiscard]] std::string error_text(const Error& error);

// How soon a pending frame sees the stop flag and its deadline.
inline constexpr std::chrono::milliseconds poll_slice{100};

struct FrameOptions {
  const std::atomic<bool>* stop = nullptr;  // none: only the deadline ends a wait
  std::optional<std::chrono::steady_clock::duration> deadline;  // none: no limit
  // Empty: std::chrono::steady_clock::now. Tests script time.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Reads one frame: refuses an announced length over `max_payload_bytes`
// after the 4 header bytes, leaving the payload unread; otherwise returns
// the payload (empty for a length of 0, without waiting for more). The
// buffer grows with the bytes that arrive, not with the length the peer
// announced. A frame whose last byte is read just as the deadline passes is
// returned, not cancelled.
[[nodiscard]] std::expected<std::vector<std::byte>, Error> read_frame(platform::PolledStream& stream,
                                                                      uint64_t max_payload_bytes,
                                                                      const FrameOptions& options = {});
[[nodiscard]] std::expected<std::vector<std::byte>, Error> read_frame(const platform::Fd& socket,
                                                                      uint64_t max_payload_bytes,
                                                                      const FrameOptions& options = {});

// Writes one frame: refuses a payload over 64 MiB before anything is
// written; otherwise sends the header and the payload in one gathered
// write where the socket takes it (the payload is not copied). A frame
// whose last byte leaves just as the deadline passes counts as written.
[[nodiscard]] std::expected<void, Error> write_frame(platform::PolledStream& stream,
                                                     std::span<const std::byte> payload,
                                                     const FrameOptions& options = {});
[[nodiscard]] std::expected<void, Error> write_frame(const platform::Fd& socket, std::span<const std::byte> payload,
                                                     const FrameOptions& options = {});

// Waits at most `limit` for the first byte of the next frame (or the
// peer's end, which the read then reports). False when none came in time
// or the stop flag was set; the stop flag is seen within a poll slice.
[[nodiscard]] bool wait_for_frame(platform::PolledStream& stream, std::chrono::milliseconds limit,
                                  const std::atomic<bool>* stop = nullptr);

}  // namespace vorna::transport
