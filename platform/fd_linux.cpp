/*
 * Thin wrappers over Linux descriptor calls: replacing an owned descriptor, reading one to end of
 * stream under a byte cap, writing a whole buffer, turning an errno into text, and checking that a
 * path still names an open file. The read and write loops retry EINTR and return any other failure
 * as a SysError naming the failed call.
 */
#include "platform/fd.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorna::platform {

void Fd::reset(int fd) noexcept {
  // A negative value means no descriptor is held, so only a non-negative one is closed.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::expected<std::string, SysError> read_to_end(const Fd& fd, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError{errno, "read"});
    if (n == 0) return out;
    // The cap is checked before appending: with limit 100 and 90 bytes held, a read of 16 fails
    // with E2BIG, while reaching exactly 100 succeeds.
    if (out.size() + size_t(n) > limit) return std::unexpected(SysError{E2BIG, "read"});
    out.append(buf, size_t(n));
  }
}

std::expected<void, SysError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError{errno, "write"});
    // A zero-byte write with bytes left would loop forever, so it is reported as EIO.
    if (n == 0) return std::unexpected(SysError{EIO, "write"});
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be buf.
  const char* text = ::strerror_r(err, buf, sizeof(buf));
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

bool names_open_file(const std::string& path, const Fd& fd) noexcept {
  struct stat open_st{}, path_st{};
  if (::fstat(fd.get(), &open_st) != 0 || ::lstat(path.c_str(), &path_st) != 0) return false;
  // lstat does not follow a final link, so a path that is a symlink to the open file compares
  // unequal.
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

}  // namespace vorna::platform
