#include "platform/inotify.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace vorna::platform {
namespace {

// Folder events only: IN_EXCL_UNLINK keeps writes to files that are already
// unlinked (temporary files held open) out of the queue.
constexpr uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                                IN_EXCL_UNLINK;

constexpr size_t header_bytes = sizeof(struct inotify_event);
static_assert(header_bytes == 16);

WatchKind kind_of(uint32_t mask) {
  if (mask & IN_Q_OVERFLOW) return WatchKind::overflow;
  if (mask & IN_UNMOUNT) return WatchKind::unmounted;
  if (mask & IN_IGNORED) return WatchKind::ignored;
  if (mask & IN_DELETE_SELF) return WatchKind::self_deleted;
  if (mask & IN_CREATE) return WatchKind::created;
  if (mask & IN_DELETE) return WatchKind::deleted;
  if (mask & IN_MOVED_FROM) return WatchKind::moved_from;
  if (mask & IN_MOVED_TO) return WatchKind::moved_to;
  if (mask & IN_MOVE_SELF) return WatchKind::moved_self;
  if (mask & (IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE)) return WatchKind::modified;
  return WatchKind::other;
}

class Inotify final : public WatchSource {
 public:
  Inotify(Fd in, Fd wake, size_t buffer_bytes, size_t queued)
      : in_(std::move(in)), wake_(std::move(wake)), buf_(new std::byte[buffer_bytes]()),
        buffer_bytes_(buffer_bytes), queued_(queued) {}

  std::expected<int32_t, SysError> add_watch_fd(int dir_fd, std::string_view path) override {
    if (auto ok = check_device(dir_fd); !ok) return std::unexpected(ok.error());
    char proc[40];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", dir_fd);
    // The /proc link must be followed to reach the folder, so no
    // IN_DONT_FOLLOW here: the fd itself was opened without following.
    int wd = ::inotify_add_watch(in_.get(), proc, watch_mask);
    if (wd >= 0) return wd;
    if (errno != ENOENT || path.empty()) return std::unexpected(SysError{errno, "inotify_add_watch"});
    // No /proc: name the folder by its path instead.
    const std::string path_z(path);
    wd = ::inotify_add_watch(in_.get(), path_z.c_str(), watch_mask | IN_DONT_FOLLOW);
    if (wd < 0) return std::unexpected(SysError{errno, "inotify_add_watch"});
    return wd;
  }

  std::expected<int32_t, SysError> add_watch(std::string_view path, bool follow_link) override {
    const std::string path_z(path);
    Fd dir(::open(path_z.c_str(),
                  O_PATH | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW)));
    if (!dir) return std::unexpected(SysError{errno, "open"});
    return add_watch_fd(dir.get(), path);
  }

  void remove_watch(int32_t wd) noexcept override {
    if (in_) (void)::inotify_rm_watch(in_.get(), wd);
  }

  std::expected<bool, SysError> wait(std::vector<WatchRecord>& out) override {
    if (!in_) return std::unexpected(SysError{EBADF, "read"});
    for (;;) {
      struct pollfd fds[2] = {{in_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(SysError{errno, "poll"});
      }
      if (fds[1].revents) {
        uint64_t count = 0;
        (void)::read(wake_.get(), &count, sizeof count);
        return false;
      }
      if (!fds[0].revents) continue;
      auto got = read_once(out);
      if (!got || *got) return got;
    }
  }

  std::expected<bool, SysError> read_ready(std::vector<WatchRecord>& out, size_t max_bytes) override {
    if (!in_) return std::unexpected(SysError{EBADF, "read"});
    return read_once(out, std::max(max_bytes, longest_record_bytes));
  }

  size_t queued_records_limit() const override { return queued_; }

  void wake() noexcept override {
    const uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
  }

  void close() noexcept override { in_.reset(); }

 private:
  // One non-blocking read: true with its records, false when none were ready.
  std::expected<bool, SysError> read_once(std::vector<WatchRecord>& out, size_t max_bytes = SIZE_MAX) {
    for (;;) {
      const ssize_t got = ::read(in_.get(), buf_.get(), std::min(buffer_bytes_, max_bytes));
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) return false;
        return std::unexpected(SysError{errno, "read"});
      }
      // The kernel never splits a record, so a short one means the data is broken.
      if (!parse_watch_records({buf_.get(), static_cast<size_t>(got)}, out))
        return std::unexpected(SysError{EIO, "read"});
      return true;
    }
  }

  // Refuses another device or another mount's root, so that no watch
  // reaches across a mount. The first folder itself (the watched root,
  // usually a mount's root) may be watched again: the watcher opens it
  // afresh to watch the folders made in it.
  std::expected<void, SysError> check_device(int dir_fd) {
    struct statx st;
    if (::statx(dir_fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO, &st) != 0)
      return std::unexpected(SysError{errno, "statx"});
    if (!have_dev_) {
      have_dev_ = true;
      dev_major_ = st.stx_dev_major;
      dev_minor_ = st.stx_dev_minor;
      root_ino_ = st.stx_ino;
      return {};
    }
    if (st.stx_dev_major != dev_major_ || st.stx_dev_minor != dev_minor_)
      return std::unexpected(SysError{EXDEV, "statx"});
    const bool mount_root = (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                            (st.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    if (mount_root && st.stx_ino != root_ino_) return std::unexpected(SysError{EXDEV, "statx"});
    return {};
  }

  Fd in_;
  Fd wake_;  // eventfd; lives as long as the source so that wake() is always safe
  std::unique_ptr<std::byte[]> buf_;
  size_t buffer_bytes_;
  size_t queued_;  // the kernel's queue of this instance, fixed when it was made
  // Set by the first add, before any other thread adds.
  bool have_dev_ = false;
  uint32_t dev_major_ = 0, dev_minor_ = 0;
  uint64_t root_ino_ = 0;
};

}  // namespace

bool parse_watch_records(std::span<const std::byte> bytes, std::vector<WatchRecord>& out) {
  size_t off = 0;
  while (off < bytes.size()) {
    if (bytes.size() - off < header_bytes) return false;
    struct inotify_event ev;
    std::memcpy(&ev, bytes.data() + off, header_bytes);
    off += header_bytes;
    if (ev.len > bytes.size() - off) return false;
    const char* name = reinterpret_cast<const char*>(bytes.data() + off);
    off += ev.len;
    WatchRecord r;
    r.wd = ev.wd;
    r.cookie = ev.cookie;
    r.kind = kind_of(ev.mask);
    r.is_dir = (ev.mask & IN_ISDIR) != 0;
    r.name = std::string_view(name, ::strnlen(name, ev.len));
    out.push_back(r);
  }
  return true;
}

std::expected<std::unique_ptr<WatchSource>, SysError> open_inotify(size_t buffer_bytes) {
  Fd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in) return std::unexpected(SysError{errno, "inotify_init1"});
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return std::unexpected(SysError{errno, "eventfd"});
  if (buffer_bytes < 4096) buffer_bytes = 4096;
  // Read after the instance is made: it keeps the size it was made with.
  const auto queued = max_queued_events();
  return std::make_unique<Inotify>(std::move(in), std::move(wake), buffer_bytes,
                                   queued && *queued > 0 ? static_cast<size_t>(*queued) : default_queued_records);
}

namespace {

// A number the kernel keeps under /proc/sys.
std::expected<uint64_t, SysError> read_sysctl_number(const char* path) {
  Fd f(::open(path, O_RDONLY | O_CLOEXEC));
  if (!f) return std::unexpected(SysError{errno, "open"});
  char text[32] = {};
  const ssize_t got = ::read(f.get(), text, sizeof text - 1);
  if (got <= 0) return std::unexpected(SysError{got < 0 ? errno : EIO, "read"});
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text) return std::unexpected(SysError{EIO, "read"});
  return v;
}

}  // namespace

std::expected<uint64_t, SysError> max_queued_events() {
  return read_sysctl_number("/proc/sys/fs/inotify/max_queued_events");
}

std::expected<uint64_t, SysError> max_user_watches() {
  return read_sysctl_number("/proc/sys/fs/inotify/max_user_watches");
}

std::expected<WatchLimit, SysError> effective_watch_limit() {
  const auto host = max_user_watches();
  const auto own = read_sysctl_number("/proc/sys/user/max_inotify_watches");
  if (own && (!host || *own < *host)) return WatchLimit{"user.max_inotify_watches", *own, true};
  if (!host) return std::unexpected(host.error());
  return WatchLimit{"fs.inotify.max_user_watches", *host, false};
}

}  // namespace vorna::platform
