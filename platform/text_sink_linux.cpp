#include "platform/text_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

namespace vorna::platform {
namespace {

void write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

}  // namespace

void write_stderr(std::string_view line) noexcept { write_all(STDERR_FILENO, line); }

void append_to_file(const std::string& path, std::string_view line) noexcept {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd) write_all(fd.get(), line);
}

}  // namespace vorna::platform
