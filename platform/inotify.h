// platform/inotify.h: the kernel's folder change notifications, one watch per
// folder, read as neutral records. The change watcher reads them through
// WatchSource, so that tests can script overflows and a full watch table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace vorna::platform {

// What one record reports. The watched folder's own events (empty name) are
// self_deleted, unmounted and ignored; the others name a child.
enum class WatchKind : uint8_t {
  created,       // a child was made
  deleted,       // a child was removed
  modified,      // a child's data or metadata changed (written, closed after writing, attributes)
  moved_from,    // a child left under this name; `cookie` pairs it with its moved_to
  moved_to,      // a child arrived under this name
  overflow,      // the kernel's queue overflowed: events were lost (wd is -1)
  unmounted,     // the file system holding the watched folder was unmounted
  self_deleted,  // the watched folder itself was deleted
  ignored,       // the watch is gone (removed, folder deleted, unmounted)
  moved_self,    // the watched folder itself was moved: comes after the
                 // moved_to of its move (none when it left the tree), before
                 // any later change of names in the move's folders; other
                 // folders' records may come between
  other,         // a kind the watcher does not use
};

// The bytes of one record without a name, and of the longest (a name of
// 255 bytes, its NUL and padding).
inline constexpr size_t record_header_bytes = 16;
inline constexpr size_t longest_record_bytes = record_header_bytes + 256;
// The kernel's queue of records when its size cannot be read
// (fs.inotify.max_queued_events as Linux ships it).
inline constexpr size_t default_queued_records = 16384;

struct WatchRecord {
  int32_t wd = -1;         // the watch that reported it
  uint32_t cookie = 0;     // pairs moved_from with moved_to; 0 otherwise
  WatchKind kind = WatchKind::other;
  bool is_dir = false;     // the child (or the watched folder) is a folder
  std::string_view name;   // the child's raw bytes, no padding; empty for the folder itself
};

// Parses one read of the kernel's records (the `struct inotify_event` layout:
// wd i32, mask u32, cookie u32, name length u32, then the NUL-padded name)
// into `out` (appended). Every record is checked against the bytes read: a
// header or name that runs past the end stops the parse and returns false;
// the records before it stay in `out`. Names point into `bytes`.
[[nodiscard]] bool parse_watch_records(std::span<const std::byte> bytes,
                                       std::vector<WatchRecord>& out);

// Where the change watcher's watches and records come from. Once the first
// folder (the root) is watched, add_watch*, remove_watch and wait may run
// on several threads at once, but none of them during close(); the watcher
// keeps close() apart.
class WatchSource {
 public:
  virtual ~WatchSource() = default;

  // Watches the folder that `dir_fd` has open; `path` (absolute, raw bytes)
  // names the same folder and is used only when the fd cannot be. A folder
  // on another device or another mount's root is refused with EXDEV (the
  // first folder watched, the root, sets the device, and may itself be a
  // mount's root and be watched again). ENOSPC: the kernel's
  // watch limit (fs.inotify.max_user_watches) is used up. Watching a folder
  // already watched returns its existing wd.
  [[nodiscard]] virtual std::expected<int32_t, SysError> add_watch_fd(int dir_fd,
                                                                      std::string_view path) = 0;
  // As above, opening `path` without following a final link unless
  // `follow_link` (as for a root the user named).
  [[nodiscard]] virtual std::expected<int32_t, SysError> add_watch(std::string_view path,
                                                                   bool follow_link = false) = 0;
  // Failures (a watch the kernel already dropped) are ignored.
  virtual void remove_watch(int32_t wd) noexcept = 0;

  // Blocks until records are ready or wake() was called. Returns true with
  // the records of one read appended to `out` (names valid until the next
  // call), false when woken. A failed read is returned as the error.
  [[nodiscard]] virtual std::expected<bool, SysError> wait(std::vector<WatchRecord>& out) = 0;
  // As wait(), but returns at once: true with the records of one read when
  // some are ready, false when none are. Lets a long piece of work between
  // waits keep the kernel's queue from overflowing. The default reads none.
  // With `max_bytes`, the read takes at most that many bytes of records
  // (a record is 16 bytes and its NUL-padded name, in 16-byte steps; at
  // least longest_record_bytes): at most max_bytes / 16 records.
  [[nodiscard]] virtual std::expected<bool, SysError> read_ready(std::vector<WatchRecord>& out,
                                                                 size_t max_bytes = SIZE_MAX) {
    (void)out;
    (void)max_bytes;
    return false;
  }
  // How many records the kernel queues for this source before it drops
  // the rest (and reports an overflow).
  [[nodiscard]] virtual size_t queued_records_limit() const { return default_queued_records; }
  // The clock by which a wait for more records runs out: how long the
  // kernel has had to queue them. A scripted source keeps its own.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
  // Makes the current or next wait() return false. Safe from any thread,
  // also during and after close().
  virtual void wake() noexcept = 0;
  // Drops every watch at once; later adds fail with EBADF.
  virtual void close() noexcept = 0;
};

// The system's source: an inotify instance and an eventfd for wake(), both
// close-on-exec; reads of `buffer_bytes` (at least 4096). Fails with the
// call that failed ("inotify_init1" or "eventfd").
[[nodiscard]] std::expected<std::unique_ptr<WatchSource>, SysError> open_inotify(
    size_t buffer_bytes);

// fs.inotify.max_queued_events as the kernel reports it now: the queue of
// each source opened from now on.
[[nodiscard]] std::expected<uint64_t, SysError> max_queued_events();

// fs.inotify.max_user_watches as the kernel reports it now.
[[nodiscard]] std::expected<uint64_t, SysError> max_user_watches();

// The watch limit that binds this process, as it can see it. Every user
// namespace has a limit of its own (user.max_inotify_watches, read in the
// namespace the process runs in), and a watch counts against it and against
// the limit of every namespace above; fs.inotify.max_user_watches is always
// the host's. A container's limit may be far lower than the host's.
struct WatchLimit {
  std::string_view name;  // the sysctl that holds it
  uint64_t value = 0;
  bool in_namespace = false;  // the process's own user namespace's, lower than the host's
};
// The lower of the two (the host's when they are equal or only it can be
// read); the error of the host's when neither can be read.
[[nodiscard]] std::expected<WatchLimit, SysError> effective_watch_limit();

}  // namespace vorna::platform
