// platform/dir_list.h: lists one folder with the metadata of every child.
// Links and other mounts' roots are reported as name surrogates so that the
// caller neither records nor descends them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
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
  uint64_t birth_time = 0;        // statx btime, else ctime, FILETIME units; 0 when unknown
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

// Lists folders one at a time; owns the 64 KiB record buffer, so that each
// thread keeps one lister and reuses it for every folder. Not thread-safe.
class FolderLister {
 public:
  static constexpr size_t buffer_bytes = 64 * 1024;

  // `source` (optional, not owned) replaces getdents64.
  explicit FolderLister(RecordSource* source = nullptr);

  // Opens the folder at `path` (absolute, raw bytes; a final symbolic link
  // is followed only when `follow_link`, as for a root the user named),
  // calls sink.add for each child in the order the
  // file system returns them and closes the folder before returning: no fd
  // stays open between calls, so that a volume can always be unmounted.
  // A listing that breaks off partway fails, after the children read so far
  // have gone to the sink. A child that vanishes between listing and
  // examination is left out.
  [[nodiscard]] std::expected<void, ListFailure> list(std::string_view path, ListMethod method,
                                                      EntrySink& sink, bool follow_link = false);

 private:
  std::unique_ptr<std::byte[]> buf_;
  std::string path_z_;  // the path with its terminating NUL, reused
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


}  // namespace vorna::platform
