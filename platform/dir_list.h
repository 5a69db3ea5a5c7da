// platform/dir_list.h: lists one folder with the metadata of every child.
// Links and other mounts' roots are reported as name surrogates so that the
// caller neither records nor descends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace vorna::platform {

// by_handle: file ids and allocation sizes come from the system.
// by_path: for file systems without stable file ids; file ids read 0 and
// allocation sizes UINT64_MAX.
enum class ListMethod : uint8_t { by_handle, by_path };

enum class ListError : uint8_t { refused, failed };  // EACCES/EPERM, the rest
struct ListFailure {
  ListError kind = ListError::failed;
  int err = 0;  // errno
};

// Windows attribute bits, as the index stores them on every platform.
inline constexpr uint32_t file_attr_readonly = 0x01;
inline constexpr uint32_t file_attr_hidden = 0x02;
inline constexpr uint32_t file_attr_directory = 0x10;
inline constexpr uint32_t file_attr_reparse_point = 0x400;

// One child of a listed folder, valid only during EntrySink::add.
struct ListedEntry {
  std::string_view name;          // the on-disk bytes; never "." or ".."
  uint64_t size_bytes = 0;        // UINT64_MAX when the child could not be examined
  uint64_t allocated_bytes = 0;   // st_blocks * 512; UINT64_MAX by path or not examined
  uint64_t mtime_filetime = 0;    // 100-ns units since 1601-01-01 UTC; 0 when unknown
  uint64_t file_id = 0;           // inode number; 0 by path
  uint64_t device = 0;            // (major << 32) | minor; 0 when not examined
  // Creation time (statx btime where the file system keeps one, else the
  // inode change time), in mtime_filetime's units; 0 when unknown. With the
  // inode it names a folder across changes: inode numbers are reused at once.
  uint64_t birth_time = 0;
  uint32_t attributes = 0;        // file_attr_* bits
  bool is_dir = false;
  bool name_surrogate = false;    // a symbolic link or another mount's root
};

class EntrySink {
 public:
  virtual void add(const ListedEntry& entry) = 0;

 protected:
  ~EntrySink() = default;
};

// Where a folder's records come from. The system's source is getdents64;
// tests put a source here that breaks off partway. read() has getdents64's
// contract: bytes filled, 0 at the end, -1 with errno set. Must be safe to
// call from several threads at once.
class RecordSource {
 public:
  virtual long read(int dir_fd, void* buf, size_t len_bytes) = 0;

 protected:
  ~RecordSource() = default;
};

// Where an open folder lives: with its inode it names the folder, and its
// files (mounts are never descended) share its device.
struct FolderIdentity {
  uint64_t device = 0;      // (major << 32) | minor
  uint64_t inode = 0;
  uint64_t birth_time = 0;  // as ListedEntry::birth_time
  uint64_t mount_id = 0;    // the mount it was reached through
};

// Opens the folder at `path` (raw bytes, of any length: past the kernel's
// PATH_MAX it is opened a part at a time). Links on the way are followed as
// in any path lookup, the last component's only when `follow_link`: for a
// root the user named. EINTR is retried.
[[nodiscard]] std::expected<Fd, ListFailure> open_folder(std::string_view path, bool follow_link);

// As open_folder, but only as a place to look names up beneath (it cannot
// be listed): the search right on the way is all it takes, as for a lookup
// of a path below it.
[[nodiscard]] std::expected<Fd, ListFailure> open_folder_place(std::string_view path, bool follow_link);

// Opens the folder `relative` ("a/b/c": names joined by single '/', no
// leading or trailing '/') below the open folder `base`. Every component is
// resolved beneath `base`, without following a symbolic link (ELOOP) or
// entering another mount (EXDEV), so that a folder swapped for a link or
// mounted over since its parent was listed is not read. Any length: past
// PATH_MAX it is opened a part at a time, each part beneath the last (and
// only as a place to look names up beneath, as a path lookup takes it).
// EINTR is retried.
[[nodiscard]] std::expected<Fd, ListFailure> open_folder_beneath(const Fd& base,
                                                                 std::string_view relative);
// As open_folder_beneath, but only as a place to look names up beneath, as
// open_folder_place is.
[[nodiscard]] std::expected<Fd, ListFailure> open_folder_place_beneath(const Fd& base,
                                                                       std::string_view relative);

// Opens the folder at the absolute `path` (at most PATH_MAX - 1 bytes, else
// ENAMETOOLONG), refusing a symbolic link in any component (ELOOP) and a
// folder on any mount but `mount_id` (EXDEV): no path from a folder of that
// mount leaves it and comes back without "..", so another mount crossed on
// the way shows there. One path lookup with no fd held in between, where
// opening beneath a base would open the base each time.
[[nodiscard]] std::expected<Fd, ListFailure> open_folder_on_mount(std::string_view path,
                                                                  uint64_t mount_id);


// The device, inode, birth time and mount of an open folder.
[[nodiscard]] std::expected<FolderIdentity, ListFailure> identify_folder(FdView dir);

// The folder that holds the open folder `dir` now, wherever it has been
// moved since it was opened, opened or only identified. EINTR is retried.
[[nodiscard]] std::expected<Fd, ListFailure> open_parent_folder(FdView dir);
[[nodiscard]] std::expected<FolderIdentity, ListFailure> identify_parent_folder(FdView dir);

// The path an open folder has now, with no link in it (the kernel's
// /proc/self/fd view); none when that cannot be read or the folder is gone.
[[nodiscard]] std::optional<std::string> folder_path(const Fd& dir);

// Converts a Unix time to FILETIME (100-ns units since 1601-01-01 UTC).
// Times before 1601 give 0 (unknown); times past the largest FILETIME
// (0x7FFFFFFFFFFFFFFF, year 30828) give that largest value, never a
// wrapped one.
[[nodiscard]] uint64_t filetime_from_unix(int64_t seconds, uint32_t nanoseconds) noexcept;
inline constexpr uint64_t filetime_max = 0x7FFFFFFFFFFFFFFF;

// Lists folders one at a time; owns the 64 KiB record buffer, so that each
// thread keeps one lister and reuses it for every folder. Not thread-safe.
class FolderLister {
 public:
  static constexpr size_t buffer_bytes = 64 * 1024;

  // `source` (optional, not owned) replaces getdents64.
  explicit FolderLister(RecordSource* source = nullptr);

  // Calls sink.add for each child of the open folder `dir` in the order the
  // file system returns them. A listing that breaks off partway fails, after
  // the children read so far have gone to the sink; one interrupted by a
  // signal (EINTR) is resumed. A child that vanishes between listing and
  // examination is left out. `dir` is read from its current position: list
  // each fd once.
  [[nodiscard]] std::expected<void, ListFailure> list(const Fd& dir, ListMethod method,
                                                      EntrySink& sink);

  // open_folder(path, follow_link), then list it; the folder is closed
  // before returning: no fd stays open between calls, so that a volume can
  // always be unmounted.
  [[nodiscard]] std::expected<void, ListFailure> list(std::string_view path, ListMethod method,
                                                      EntrySink& sink, bool follow_link = false);

 private:
  std::unique_ptr<std::byte[]> buf_;
  RecordSource* source_;
};

// Examines the single child `name` (raw bytes, one component) of the folder
// at `parent_path` (absolute, raw bytes) as FolderLister::list would report
// it: the same metadata and attributes, a symbolic link or another mount's
// root as a name surrogate; a final link is not followed. For refreshing
// one folder's own record without listing its whole parent. The returned
// entry's name views `name`. A child that cannot be examined (also one that
// is gone: ENOENT) is a failure.
[[nodiscard]] std::expected<ListedEntry, ListFailure> stat_child(std::string_view parent_path,
                                                                  std::string_view name,
                                                                  ListMethod method);
// The same, of the child `name` of the open folder `parent` (one opened as
// a place will do): for a folder deeper than one path may name.
[[nodiscard]] std::expected<ListedEntry, ListFailure> stat_child(const Fd& parent, std::string_view name,
                                                                  ListMethod method);


}  // namespace vorna::platform
