// service/boundary_pipe.h: the broker's and the worker's frame I/O. One
// whole frame (protocol/frame.h) is read or written under one deadline,
// taken when the call starts and covering the wait for the first byte, the
// header and the payload; the process's stop request cancels it too. The
// development console server does not use this: it reads and writes with
// blocking calls and no deadline (service/pipe_server.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"
#include "platform/local_socket.h"
#include "service/stop_flag.h"

namespace vorna::service {

enum class PipeFault : uint8_t {
  too_large,    // an announced length over the reader's limit, or a payload over 64 MiB given to the writer
  cancelled,    // the deadline passed or the stop flag was set while the frame was incomplete
  end_of_file,  // the peer closed before the frame was complete
  zero_write,   // a write moved 0 bytes before the frame was written
  system,       // a failed call: see sys
};

struct PipeError {
  PipeFault fault = PipeFault::system;
  platform::SysError sys = {};  // set for PipeFault::system
};

// "frame too large", "pipe cancelled/deadline", "unexpected end of file",
// "failed to write whole buffer", or the system's message, " (os error ",
// errno and ")".
[[nodiscard]] std::string pipe_error_text(const PipeError& error);

// strerror(err.err) + " (os error " + err.err + ")": how the service shows
// an operating-system error.
[[nodiscard]] std::string os_error_text(const platform::SysError& error);

// How long one whole frame may take.
inline constexpr std::chrono::seconds frame_deadline{30};
// How soon a pending frame sees the stop flag and its deadline.
inline constexpr std::chrono::milliseconds pipe_poll_slice{100};

struct PipeIoOptions {
  const std::atomic<bool>* stop = &STOP_REQUESTED;
  std::chrono::steady_clock::duration deadline = frame_deadline;
  // Empty: std::chrono::steady_clock::now. Tests script time.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// Reads one frame: refuses an announced length over `max_payload_bytes`
// after the 4 header bytes, leaving the payload unread; otherwise returns
// the payload (empty for a length of 0, without waiting for more). A frame
// whose last byte is read just as the deadline passes is returned, not
// cancelled.
[[nodiscard]] std::expected<std::vector<std::byte>, PipeError> read_frame(platform::PolledStream& stream,
                                                                          uint64_t max_payload_bytes,
                                                                          const PipeIoOptions& options = {});
[[nodiscard]] std::expected<std::vector<std::byte>, PipeError> read_frame(const platform::Fd& socket,
                                                                          uint64_t max_payload_bytes,
                                                                          const PipeIoOptions& options = {});

// Waits at most `limit` for the first byte of the next frame (or the
// peer's end, which the read then reports). False when none came in time
// or the stop flag was set; the stop flag is seen within a poll slice.
[[nodiscard]] bool wait_for_frame(platform::PolledStream& stream, std::chrono::milliseconds limit,
                                  const std::atomic<bool>* stop = &STOP_REQUESTED);

// Writes one frame: refuses a payload over 64 MiB before anything is
// written; otherwise sends the header and the payload in one gathered
// write where the socket takes it. A frame whose last byte leaves just as
// the deadline passes counts as written.
[[nodiscard]] std::expected<void, PipeError> write_frame(platform::PolledStream& stream,
                                                         std::span<const std::byte> payload,
                                                         const PipeIoOptions& options = {});
[[nodiscard]] std::expected<void, PipeError> write_frame(const platform::Fd& socket,
                                                         std::span<const std::byte> payload,
                                                         const PipeIoOptions& options = {});

}  // namespace vorna::service
