#include "platform/dir_list.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <limits>
#include <string>

namespace vorna::platform {
namespace {

// The kernel's record layout for getdents64 (glibc declares no type for it).
struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  uint16_t d_reclen;
  uint8_t d_type;
  char d_name[];
};

constexpr unsigned dt_dir = 4, dt_lnk = 10;
constexpr uint64_t unknown = std::numeric_limits<uint64_t>::max();

// Seconds between 1601-01-01 and 1970-01-01.
constexpr int64_t filetime_epoch_offset_s = 11644473600;

uint64_t to_filetime(const struct statx_timestamp& t) {
  if (t.tv_sec < -filetime_epoch_offset_s) return 0;
  return static_cast<uint64_t>(t.tv_sec + filetime_epoch_offset_s) * 10'000'000u + t.tv_nsec / 100;
}

ListFailure failure_from(int err) {
  return {(err == EACCES || err == EPERM) ? ListError::refused : ListError::failed, err};
}

constexpr unsigned stat_mask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_MTIME | STATX_BTIME |
    STATX_CTIME;

}  // namespace

FolderLister::FolderLister(RecordSource* source)
    : buf_(new std::byte[buffer_bytes]()), source_(source) {}

std::expected<void, ListFailure> FolderLister::list(std::string_view path, ListMethod method,
                                                    EntrySink& sink, bool follow_link) {
  path_z_.assign(path);
  // O_NOFOLLOW: a folder replaced by a link since its parent was listed is
  // not followed out of the volume.
  Fd dir(::openat(AT_FDCWD, path_z_.c_str(),
                  O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
  if (!dir) return std::unexpected(failure_from(errno));

  const bool by_handle = method == ListMethod::by_handle;
  bool have_own_dev = false;  // the folder's device, read only when needed
  uint32_t own_major = 0, own_minor = 0;

  for (;;) {
    long got = source_ ? source_->read(dir.get(), buf_.get(), buffer_bytes)
                       : ::syscall(SYS_getdents64, dir.get(), buf_.get(), buffer_bytes);
    if (got == 0) return {};
    // A listing that breaks off is a failed folder, whatever came before.
    if (got < 0) return std::unexpected(failure_from(errno));

    for (long off = 0; off < got;) {
      const auto* d = reinterpret_cast<const Dirent64*>(buf_.get() + off);
      // A malformed record (only ever from a replaced source) must not loop.
      if (d->d_reclen < offsetof(Dirent64, d_name) + 2 || off + d->d_reclen > got)
        return std::unexpected(ListFailure{ListError::failed, EIO});
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;

      ListedEntry e;
      e.name = std::string_view(name);
      if (name[0] == '.') e.attributes |= file_attr_hidden;
      if (d->d_type == dt_lnk) {
        e.attributes |= file_attr_reparse_point;
        e.name_surrogate = true;
        sink.add(e);
        continue;
      }

      struct statx stx;
      if (::statx(dir.get(), name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, stat_mask, &stx) != 0) {
        if (errno == ENOENT) continue;  // removed since the listing
        // Listable but not searchable (read without execute permission): keep
        // the name and what the record says, with unknown sizes and time.
        e.is_dir = d->d_type == dt_dir;
        if (e.is_dir) e.attributes |= file_attr_directory;
        e.size_bytes = e.is_dir ? 0 : unknown;
        e.allocated_bytes = e.is_dir ? 0 : unknown;
        e.file_id = by_handle ? d->d_ino : 0;
        sink.add(e);
        continue;
      }

      if (S_ISLNK(stx.stx_mode)) {
        e.attributes |= file_attr_reparse_point;
        e.name_surrogate = true;
        sink.add(e);
        continue;
      }
      bool mount_root;
      if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
        mount_root = (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
      } else {
        if (!have_own_dev) {
          struct statx own;
          if (::statx(dir.get(), "", AT_EMPTY_PATH, STATX_TYPE, &own) != 0)
            return std::unexpected(failure_from(errno));
          own_major = own.stx_dev_major;
          own_minor = own.stx_dev_minor;
          have_own_dev = true;
        }
        mount_root = stx.stx_dev_major != own_major || stx.stx_dev_minor != own_minor;
      }
      e.is_dir = S_ISDIR(stx.stx_mode);
      if (e.is_dir) e.attributes |= file_attr_directory;
      if ((stx.stx_mode & 0222) == 0) e.attributes |= file_attr_readonly;
      if (mount_root) {
        e.attributes |= file_attr_reparse_point;
        e.name_surrogate = true;
        sink.add(e);
        continue;
      }
      e.size_bytes = stx.stx_size;
      e.allocated_bytes = by_handle ? stx.stx_blocks * 512 : unknown;
      e.mtime_filetime = to_filetime(stx.stx_mtime);
      e.file_id = by_handle ? stx.stx_ino : 0;
      e.birth_time = to_filetime((stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime);
      sink.add(e);
    }
  }
}

std::expected<ListedEntry, ListFailure> stat_child(std::string_view parent_path,
                                                   std::string_view name, ListMethod method) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos || parent_path.find('\0') != std::string_view::npos) {
    return std::unexpected(ListFailure{ListError::failed, EINVAL});
  }
  std::string path(parent_path);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);

  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, stat_mask, &stx) != 0)
    return std::unexpected(failure_from(errno));

  ListedEntry e;
  e.name = name;
  if (name[0] == '.') e.attributes |= file_attr_hidden;
  if (S_ISLNK(stx.stx_mode)) {
    e.attributes |= file_attr_reparse_point;
    e.name_surrogate = true;
    return e;
  }
  bool mount_root;
  if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    mount_root = (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else {
    path.assign(parent_path);
    struct statx own;
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE, &own) != 0)
      return std::unexpected(failure_from(errno));
    mount_root = stx.stx_dev_major != own.stx_dev_major || stx.stx_dev_minor != own.stx_dev_minor;
  }
  const bool by_handle = method == ListMethod::by_handle;
  e.is_dir = S_ISDIR(stx.stx_mode);
  if (e.is_dir) e.attributes |= file_attr_directory;
  if ((stx.stx_mode & 0222) == 0) e.attributes |= file_attr_readonly;
  if (mount_root) {
    e.attributes |= file_attr_reparse_point;
    e.name_surrogate = true;
    return e;
  }
  e.size_bytes = stx.stx_size;
  e.allocated_bytes = by_handle ? stx.stx_blocks * 512 : unknown;
  e.mtime_filetime = to_filetime(stx.stx_mtime);
  e.file_id = by_handle ? stx.stx_ino : 0;
  e.birth_time = to_filetime((stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime);
  return e;
}

}  // namespace vorna::platform
