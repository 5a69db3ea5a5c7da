/*
 * Reads a folder's device, mount id and mount-root flag with one statx call, retried on EINTR, for
 * an open descriptor or a path.
 */
#include "platform/mount_place.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace vorna::platform {

namespace {

std::expected<MountPlace, SysError> place_of(int dir_fd, const char* path, int flags) {
  struct statx stx;
  int r;
  do {
    r = ::statx(dir_fd, path, flags, STATX_MNT_ID, &stx);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return std::unexpected(SysError{errno, "statx"});
  MountPlace p;
  // Major in the high 32 bits: device 8:1 becomes 0x800000001.
  p.device = uint64_t{stx.stx_dev_major} << 32 | stx.stx_dev_minor;
  // Where the masks say the kernel did not fill a field, mount_id stays 0 and mount_root empty.
  if (stx.stx_mask & STATX_MNT_ID) p.mount_id = stx.stx_mnt_id;
  if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
    p.mount_root = (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return p;
}

}  // namespace

std::expected<MountPlace, SysError> mount_place(int dir_fd) {
  // AT_EMPTY_PATH with an empty path describes dir_fd itself.
  return place_of(dir_fd, "", AT_EMPTY_PATH);
}

std::expected<MountPlace, SysError> mount_place(std::string_view path) {
  // Copied for the terminating NUL that statx needs.
  const std::string z(path);
  return place_of(AT_FDCWD, z.c_str(), 0);
}

}  // namespace vorna::platform
