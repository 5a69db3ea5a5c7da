/*
 * Creates or reuses a directory and accepts it only as a real directory owned by the given uid,
 * tightening group and other bits away.
 */
#include "platform/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vorna::platform {

std::expected<void, SysError> ensure_private_dir(const std::string& dir, uint32_t uid) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(SysError{errno, "mkdir"});
  // O_NOFOLLOW with O_DIRECTORY: a link planted in its place is refused.
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError{errno, "open"});
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SysError{errno, "fstat"});
  if (!S_ISDIR(st.st_mode)) return std::unexpected(SysError{ENOTDIR, "fstat"});
  if (st.st_uid != uid) return std::unexpected(SysError{EPERM, "fstat"});
  // The fchmod acts on the descriptor fstat inspected, so 0750 becomes 0700 and 0700 is left
  // untouched.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return std::unexpected(SysError{errno, "fchmod"});
  return {};
}

}  // namespace vorna::platform
