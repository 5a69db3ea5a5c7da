#include "platform/dir_list.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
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
constexpr uint64_t filetime_per_s = 10'000'000;

uint64_t to_filetime(const struct statx_timestamp& t) {
  return filetime_from_unix(t.tv_sec, t.tv_nsec);
}

// btime where the file system keeps it, else ctime.
uint64_t birth_filetime(const struct statx& stx) {
  return to_filetime((stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_ctime);
}

// glibc takes struct statx from the kernel's headers, which have stx_mnt_id.
uint64_t mount_id_of(const struct statx& stx) { return stx.stx_mnt_id; }

uint64_t device_of(const struct statx& stx) {
  return uint64_t{stx.stx_dev_major} << 32 | stx.stx_dev_minor;
}

// A child's record from its statx, as listing and stat_child both give it:
// a link or another mount's root is only a name surrogate (no sizes).
void fill_from_statx(const struct statx& stx, bool mount_root, bool by_handle, ListedEntry& e) {
  if (S_ISLNK(stx.stx_mode)) {
    e.attributes |= file_attr_reparse_point;
    e.name_surrogate = true;
    return;
  }
  e.is_dir = S_ISDIR(stx.stx_mode);
  e.device = device_of(stx);
  if (e.is_dir) e.attributes |= file_attr_directory;
  if ((stx.stx_mode & 0222) == 0) e.attributes |= file_attr_readonly;
  if (mount_root) {
    e.attributes |= file_attr_reparse_point;
    e.name_surrogate = true;
    return;
  }
  e.size_bytes = stx.stx_size;
  e.allocated_bytes = by_handle ? stx.stx_blocks * 512 : unknown;
  e.mtime_filetime = to_filetime(stx.stx_mtime);
  e.birth_time = birth_filetime(stx);
  e.file_id = by_handle ? stx.stx_ino : 0;
}

ListFailure failure_from(int err) {
  return {(err == EACCES || err == EPERM) ? ListError::refused : ListError::failed, err};
}

constexpr unsigned stat_mask = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_BLOCKS |
                               STATX_MTIME | STATX_CTIME | STATX_BTIME;

// The longest path the kernel takes in one call, without its NUL.
constexpr size_t path_max_bytes = PATH_MAX - 1;

// The end of the longest prefix of `path` (from `from`) that the kernel
// takes in one call and that ends at a '/' or at the path's end. A single
// name longer than that is left whole: the kernel refuses it.
size_t part_end(std::string_view path, size_t from) {
  if (path.size() - from <= path_max_bytes) return path.size();
  const size_t slash = path.rfind('/', from + path_max_bytes);
  if (slash == std::string_view::npos || slash <= from) {
    const size_t next = path.find('/', from + 1);
    return next == std::string_view::npos ? path.size() : next;
  }
  return slash;
}

int open_at_retrying(int dir_fd, const char* path, int flags) {
  for (;;) {
    const int fd = ::openat(dir_fd, path, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

int open_beneath_retrying(int dir_fd, const char* relative, int mode) {
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(mode | O_DIRECTORY | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, relative, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

int statx_retrying(int dir_fd, const char* name, int flags, unsigned mask, struct statx* out) {
  for (;;) {
    const int r = ::statx(dir_fd, name, flags, mask, out);
    if (r == 0 || errno != EINTR) return r;
  }
}

}  // namespace

uint64_t filetime_from_unix(int64_t seconds, uint32_t nanoseconds) noexcept {
  if (seconds < -filetime_epoch_offset_s) return 0;
  constexpr int64_t max_s = static_cast<int64_t>(filetime_max / filetime_per_s) - filetime_epoch_offset_s;
  if (seconds > max_s) return filetime_max;
  const uint64_t whole = static_cast<uint64_t>(seconds + filetime_epoch_offset_s) * filetime_per_s;
  const uint64_t frac = nanoseconds / 100;
  return frac > filetime_max - whole ? filetime_max : whole + frac;
}

namespace {

// Opens the folder at `path` with `mode` (O_RDONLY or O_PATH), a part at a
// time past PATH_MAX; the parts on the way only as places (O_PATH), which
// takes no more than the search right that a lookup of the whole path does.
std::expected<Fd, ListFailure> open_folder_as(std::string_view path, bool follow_link, int mode) {
  std::string part;
  Fd at;  // the part opened so far; none: the current folder
  for (size_t from = 0;;) {
    const size_t end = part_end(path, from);
    const bool last = end == path.size();
    part.assign(path.substr(from, end - from));
    const int flags =
        (last ? mode : O_PATH) | O_DIRECTORY | O_CLOEXEC | (last && !follow_link ? O_NOFOLLOW : 0);
    Fd next(open_at_retrying(at ? at.get() : AT_FDCWD, part.c_str(), flags));
    if (!next) return std::unexpected(failure_from(errno));
    if (last) return next;
    at = std::move(next);
    from = end + 1;  // past the '/'
  }
}

}  // namespace

std::expected<Fd, ListFailure> open_folder(std::string_view path, bool follow_link) {
  return open_folder_as(path, follow_link, O_RDONLY);
}

std::expected<Fd, ListFailure> open_folder_place(std::string_view path, bool follow_link) {
  return open_folder_as(path, follow_link, O_PATH);
}

namespace {

// Opens the folder `relative` beneath `base` with `mode` (O_RDONLY or
// O_PATH), a part at a time past PATH_MAX; the parts on the way only as
// places, as open_folder_as does.
std::expected<Fd, ListFailure> open_folder_beneath_as(const Fd& base, std::string_view relative, int mode) {
  std::string part;
  Fd at;  // the part opened so far; none: base
  for (size_t from = 0;;) {
    const size_t end = part_end(relative, from);
    const bool last = end == relative.size();
    part.assign(relative.substr(from, end - from));
    Fd next(open_beneath_retrying(at ? at.get() : base.get(), part.c_str(), last ? mode : O_PATH));
    if (!next) return std::unexpected(failure_from(errno));
    if (last) return next;
    at = std::move(next);
    from = end + 1;
  }
}

}  // namespace

std::expected<Fd, ListFailure> open_folder_beneath(const Fd& base, std::string_view relative) {
  return open_folder_beneath_as(base, relative, O_RDONLY);
}

std::expected<Fd, ListFailure> open_folder_place_beneath(const Fd& base, std::string_view relative) {
  return open_folder_beneath_as(base, relative, O_PATH);
}

std::expected<Fd, ListFailure> open_folder_on_mount(std::string_view path, uint64_t mount_id) {
  if (path.size() > path_max_bytes) return std::unexpected(ListFailure{ListError::failed, ENAMETOOLONG});
  char path_z[PATH_MAX];
  std::memcpy(path_z, path.data(), path.size());
  path_z[path.size()] = 0;
  struct open_how how = {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, AT_FDCWD, path_z, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(failure_from(errno));
  Fd dir(static_cast<int>(fd));
  struct statx stx;
  if (statx_retrying(dir.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0)
    return std::unexpected(failure_from(errno));
  if (!(stx.stx_mask & STATX_MNT_ID) || mount_id_of(stx) != mount_id)
    return std::unexpected(ListFailure{ListError::failed, EXDEV});
  return dir;
}

namespace {

// The identity of `path` taken from `dir` ("" with AT_EMPTY_PATH: `dir` itself).
std::expected<FolderIdentity, ListFailure> identify_at(FdView dir, const char* path, int flags) {
  struct statx stx;
  if (statx_retrying(dir.get(), path, flags, STATX_INO | STATX_CTIME | STATX_BTIME | STATX_MNT_ID, &stx) != 0)
    return std::unexpected(failure_from(errno));
  return FolderIdentity{device_of(stx), stx.stx_ino, birth_filetime(stx),
                        (stx.stx_mask & STATX_MNT_ID) ? mount_id_of(stx) : 0};
}

}  // namespace

std::expected<FolderIdentity, ListFailure> identify_folder(FdView dir) { return identify_at(dir, "", AT_EMPTY_PATH); }

std::expected<FolderIdentity, ListFailure> identify_parent_folder(FdView dir) {
  return identify_at(dir, "..", AT_SYMLINK_NOFOLLOW);
}

std::expected<Fd, ListFailure> open_parent_folder(FdView dir) {
  for (;;) {
    Fd up(::openat(dir.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (up) return up;
    if (errno != EINTR) return std::unexpected(failure_from(errno));
  }
}

std::optional<std::string> folder_path(const Fd& dir) {
  const std::string link = "/proc/self/fd/" + std::to_string(dir.get());
  std::string buf(PATH_MAX, '\0');
  const ssize_t got = ::readlink(link.c_str(), buf.data(), buf.size());
  if (got <= 0 || size_t(got) >= buf.size() || buf[0] != '/') return std::nullopt;
  buf.resize(size_t(got));
  if (buf.ends_with(" (deleted)")) return std::nullopt;
  return buf;
}

FolderLister::FolderLister(RecordSource* source)
    : buf_(new std::byte[buffer_bytes]()), source_(source) {}

std::expected<void, ListFailure> FolderLister::list(std::string_view path, ListMethod method,
                                                    EntrySink& sink, bool follow_link) {
  auto dir = open_folder(path, follow_link);
  if (!dir) return std::unexpected(dir.error());
  return list(*dir, method, sink);
}

std::expected<void, ListFailure> FolderLister::list(const Fd& dir, ListMethod method,
                                                    EntrySink& sink) {
  const bool by_handle = method == ListMethod::by_handle;
  bool have_own_dev = false;  // the folder's device, read only when needed
  uint32_t own_major = 0, own_minor = 0;

  for (;;) {
    long got;
    do {
      got = source_ ? source_->read(dir.get(), buf_.get(), buffer_bytes)
                    : ::syscall(SYS_getdents64, dir.get(), buf_.get(), buffer_bytes);
    } while (got < 0 && errno == EINTR);  // nothing was consumed: read again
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
      // Every child is examined, links too: d_type is not always filled in.
      struct statx stx;
      if (statx_retrying(dir.get(), name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, stat_mask, &stx) !=
          0) {
        if (errno == ENOENT) continue;  // removed since the listing
        if (d->d_type == dt_lnk) {
          e.attributes |= file_attr_reparse_point;
          e.name_surrogate = true;
          sink.add(e);
          continue;
        }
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

      bool mount_root = false;
      if (S_ISLNK(stx.stx_mode)) {
        // a link: neither a mount root nor descended
      } else if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
        mount_root = (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
      } else {
        if (!have_own_dev) {
          struct statx own;
          if (statx_retrying(dir.get(), "", AT_EMPTY_PATH, STATX_TYPE, &own) != 0)
            return std::unexpected(failure_from(errno));
          own_major = own.stx_dev_major;
          own_minor = own.stx_dev_minor;
          have_own_dev = true;
        }
        mount_root = stx.stx_dev_major != own_major || stx.stx_dev_minor != own_minor;
      }
      fill_from_statx(stx, mount_root, by_handle, e);
      sink.add(e);
    }
  }
}

namespace {

// A child's record from its statx taken beneath `dir_fd` (AT_FDCWD: `where`
// is a whole path); `own` reads the statx of the folder that holds it, for
// file systems that do not say whether a name is a mount's root.
template <class Own>
std::expected<ListedEntry, ListFailure> stat_child_at(int dir_fd, const char* where, std::string_view name,
                                                      ListMethod method, Own&& own) {
  struct statx stx;
  if (statx_retrying(dir_fd, where, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, stat_mask, &stx) != 0)
    return std::unexpected(failure_from(errno));

  ListedEntry e;
  e.name = name;
  if (name[0] == '.') e.attributes |= file_attr_hidden;
  bool mount_root = false;
  if (S_ISLNK(stx.stx_mode)) {
    // a link: neither a mount root nor descended
  } else if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    mount_root = (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  } else {
    struct statx folder;
    if (own(folder) != 0) return std::unexpected(failure_from(errno));
    mount_root = stx.stx_dev_major != folder.stx_dev_major || stx.stx_dev_minor != folder.stx_dev_minor;
  }
  fill_from_statx(stx, mount_root, method == ListMethod::by_handle, e);
  return e;
}

bool is_one_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<ListedEntry, ListFailure> stat_child(std::string_view parent_path,
                                                   std::string_view name, ListMethod method) {
  if (!is_one_name(name) || parent_path.find('\0') != std::string_view::npos) {
    return std::unexpected(ListFailure{ListError::failed, EINVAL});
  }
  std::string path(parent_path);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
  return stat_child_at(AT_FDCWD, path.c_str(), name, method, [&](struct statx& folder) {
    path.assign(parent_path);
    return statx_retrying(AT_FDCWD, path.c_str(), 0, STATX_TYPE, &folder);
  });
}

std::expected<ListedEntry, ListFailure> stat_child(const Fd& parent, std::string_view name, ListMethod method) {
  if (!is_one_name(name)) return std::unexpected(ListFailure{ListError::failed, EINVAL});
  const std::string name_z(name);
  return stat_child_at(parent.get(), name_z.c_str(), name, method, [&](struct statx& folder) {
    return statx_retrying(parent.get(), "", AT_EMPTY_PATH, STATX_TYPE, &folder);
  });
}

}  // namespace vorna::platform
