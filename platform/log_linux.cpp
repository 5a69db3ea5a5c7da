#include "platform/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

namespace vorna::platform {

uint64_t unix_now_ms() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void log_line(std::string_view text) {
  std::string line = "[vorna-service ";
  line += std::to_string(unix_now_ms());
  line += "] ";
  line += text;
  line += '\n';
  // One write carries the whole line; a pipe may still take a long line in
  // parts, and the rest then follows at once.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EBADF || errno == EPIPE) return;
      throw std::system_error(errno, std::generic_category(), "log_line: write");
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace vorna::platform
