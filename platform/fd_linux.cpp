#include "platform/fd.h"

#include <unistd.h>

namespace vorna::platform {

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace vorna::platform
