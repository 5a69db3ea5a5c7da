// platform/socket_stream.h: one step of byte I/O on a stream, the shape every
// stream of this folder gives (platform/local_socket.h's PolledSocket) and
// tests script. transport/frame_io.h moves whole frames over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorna::platform {

// One step of byte I/O: bytes moved (0 is the end of the stream for a
// read), or -1 with err set.
struct IoStep {
  int64_t bytes = 0;
  int err = 0;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual IoStep read_some(std::span<std::byte> into) = 0;
  // Writes from `head` and then `tail` in one call, as much as the stream takes.
  virtual IoStep write_some(std::span<const std::byte> head, std::span<const std::byte> tail) = 0;
};

}  // namespace vorna::platform
