/*
 * Loops a ByteStream's single steps until a whole buffer is read, or a head-and-tail pair is
 * written, retrying EINTR and turning every other failure into a StreamFault.
 */
#include "platform/socket_stream.h"

#include <cerrno>

namespace vorna::platform {

std::expected<void, StreamError> read_full(ByteStream& stream, std::span<std::byte> into) {
  size_t done = 0;
  while (done < into.size()) {
    const IoStep step = stream.read_some(into.subspan(done));
    if (step.bytes < 0) {
      if (step.err == EINTR) continue;
      return std::unexpected(StreamError{StreamFault::system, SysError{step.err, "recv"}});
    }
    // An end of stream before any byte is a clean close; after some bytes, say 3 of an 8-byte
    // buffer, the data is truncated.
    if (step.bytes == 0) return std::unexpected(StreamError{done > 0 ? StreamFault::truncated : StreamFault::closed});
    done += static_cast<size_t>(step.bytes);
  }
  return {};
}

std::expected<void, StreamError> write_full(ByteStream& stream, std::span<const std::byte> head,
                                            std::span<const std::byte> tail) {
  while (!head.empty() || !tail.empty()) {
    const IoStep step = stream.write_some(head, tail);
    if (step.bytes < 0) {
      if (step.err == EINTR) continue;
      return std::unexpected(StreamError{StreamFault::system, SysError{step.err, "sendmsg"}});
    }
    if (step.bytes == 0) return std::unexpected(StreamError{StreamFault::stalled});
    const size_t n = static_cast<size_t>(step.bytes);
    // Example: a 4-byte head, a 10-byte tail and 6 bytes sent leave the head empty and drop the
    // tail's first 2 bytes.
    const size_t from_head = n < head.size() ? n : head.size();
    head = head.subspan(from_head);
    tail = tail.subspan(n - from_head);
  }
  return {};
}

}  // namespace vorna::platform
