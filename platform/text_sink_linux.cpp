#include "platform/text_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fd.h"

namespace vorna::platform {

// A log line that cannot be written has nowhere else to go: both ignore
// the failure.
void write_stderr(std::string_view line) noexcept { (void)write_all(STDERR_FILENO, line); }

void append_to_file(const std::string& path, std::string_view line) noexcept {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd) (void)write_all(fd.get(), line);
}

}  // namespace vorna::platform
