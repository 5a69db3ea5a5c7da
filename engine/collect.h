// engine/collect.h: parallel collection of one volume's folder tree into
// folder batches, the raw material of a snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/budget.h"
#include "platform/dir_list.h"

namespace vorna::engine {

inline constexpr uint32_t no_folder = 0xFFFFFFFF;
inline constexpr uint64_t unknown_u64 = UINT64_MAX;

// Windows attribute bits, as the index stores them on every platform.
inline constexpr uint32_t attr_readonly = platform::file_attr_readonly;            // 0x01
inline constexpr uint32_t attr_hidden = platform::file_attr_hidden;                // 0x02
inline constexpr uint32_t attr_directory = platform::file_attr_directory;          // 0x10
inline constexpr uint32_t attr_reparse_point = platform::file_attr_reparse_point;  // 0x400

// Live counters of one collection, shown by the volume status.
struct CollectProgress {
  std::atomic<uint64_t> dirs{0};
  std::atomic<uint64_t> entries{0};
};

// Told of every folder as the walk opens it (the change watch adds its
// watch here). Called on the walking thread while the folder's fd is open,
// before its children are read; `dir_fd` is valid only during the call and
// stays owned by the walk. `path` is the folder's absolute path, raw bytes,
// and may be longer than PATH_MAX. Called from several threads at once.
// What it returns is the folder's tag, handed to the calls of the folders
// the walk finds in it as `parent_tag` (-1 for a folder whose parent this
// walk did not open): a hook that files folders below their parents finds
// the parent by it, where looking it up by path would cost as much as the
// folder is deep.
class FolderHook {
 public:
  virtual int32_t folder_opened(uint32_t folder_id, int32_t parent_tag, int dir_fd, std::string_view path) = 0;

 protected:
  ~FolderHook() = default;
};

// Told before each look at one name of a file that has several, as an
// apply reads every name of a file again (a write through one name changes
// them all): `folder_path` is the absolute path of the folder that holds
// `name`, raw bytes. Called on the applying thread. Tests change the file
// here, between two looks at its names.
class NameLookHook {
 public:
  virtual void looking_at(std::string_view folder_path, std::string_view name) = 0;

 protected:
  ~NameLookHook() = default;
};

struct FolderBatch;

// Told of every folder's batch as the walk files it, on the walking thread,
// before the folder's subfolders can be taken: a folder's batch reaches the
// hook before any of its subfolders' batches. `batch` is valid only during
// the call and is filed unchanged afterwards. Called from several threads at
// once.
class BatchHook {
 public:
  virtual void batch_filed(const FolderBatch& batch) = 0;

 protected:
  ~BatchHook() = default;
};

struct CollectionJob {
  std::vector<BudgetKey> budget_keys;  // taken around every folder read
  uint64_t parallelism = 1;            // walking threads; 0 counts as 1
  std::shared_ptr<CollectProgress> progress;     // optional
  std::shared_ptr<std::atomic<bool>> cancel;     // optional
  // Optional: raised when the work's result would be thrown away anyway (a
  // full collection of the volume is waiting); stops the work as `cancel`
  // does, but the owner of `cancel` never sees it set.
  std::shared_ptr<const std::atomic<bool>> superseded;
  // A bound on the entries the walk records (0: none): past it the walk
  // stops as if cancelled and says so (CollectedVolume::over_bound), since
  // its caller would rather read the whole volume again than hold more.
  uint64_t max_entries = 0;
  bool enumerate_by_path = false;  // no file ids or allocation sizes (file systems without hard links)
  bool skip_reparse_points = false;  // on Linux every reparse point is a name surrogate, skipped anyway
  // Replaces getdents64 for every folder read (tests inject failures with
  // it); null reads from the system. Not owned; must outlive the call.
  platform::RecordSource* record_source = nullptr;
  FolderHook* folder_hook = nullptr;  // optional; not owned; must outlive the call
  BatchHook* batch_hook = nullptr;    // optional; not owned; must outlive the call
  NameLookHook* name_look_hook = nullptr;  // optional; not owned; must outlive the call
};

// Whether `job` is to stop at its next folder: cancelled or superseded.
[[nodiscard]] inline bool stop_requested(const CollectionJob& job) noexcept {
  return (job.cancel && job.cancel->load(std::memory_order_acquire)) ||
         (job.superseded && job.superseded->load(std::memory_order_acquire));
}

// One recorded child of a folder.
struct CollectedEntry {
  // size and allocated are unknown_u64, mtime 0, for a file whose folder may
  // be listed but not searched (read without execute permission).
  uint64_t size = 0;       // logical size in bytes; 0 for folders
  uint64_t allocated = 0;  // bytes allocated (st_blocks * 512); unknown_u64 when read by path; 0 for folders
  uint64_t mtime = 0;      // FILETIME: 100-ns units since 1601-01-01 UTC
  uint64_t file_id = 0;    // inode number; 0 when read by path
  uint32_t name_offset = 0;         // UTF-8 (lossy names with U+FFFD) in FolderBatch::names
  uint32_t folder_id = no_folder;   // folder id given to a subfolder
  // A Linux name has at most 255 bytes, 765 once every byte of it became
  // U+FFFD: 16 bits hold any name a folder can list.
  uint16_t name_len = 0;
  uint16_t attributes = 0;          // Windows bits (attr_*), all below 0x10000
  uint8_t is_dir = 0;
  uint8_t lossy_name = 0;  // the on-disk name was not valid UTF-8
};
// One is kept per entry of the volume until the snapshot is built: every
// byte here is a megabyte per million entries to fault in.
static_assert(sizeof(CollectedEntry) == 48);

// The longest name a CollectedEntry holds, in bytes of UTF-8.
inline constexpr size_t collected_name_max = UINT16_MAX;

enum class FolderStatus : uint32_t { ok = 0, denied = 1, error = 2 };

// The on-disk bytes of a lossy name: entry index within its batch and the
// bytes within FolderBatch::raw_names.
struct RawName {
  uint32_t entry = 0;
  uint32_t offset = 0, len = 0;
};

// The result of reading one folder.
struct FolderBatch {
  std::string names;                    // UTF-8 names back to back
  std::vector<CollectedEntry> entries;
  std::string raw_names;                // raw bytes of lossy names only
  std::vector<RawName> raw;             // one per entry with lossy_name set
  FolderStatus status = FolderStatus::ok;
  uint32_t os_error = 0;                // errno when status is not ok
  uint32_t folder_id = 0;               // the folder that was read; the root is 0
  // The folder's device, (major << 32) | minor; 0 when it could not be
  // opened. Its files are on it too (mounts are not descended), so a file is
  // named by this device and its file_id: inode numbers repeat across
  // devices (a btrfs subvolume is a folder with a device of its own).
  uint64_t device = 0;
};

struct CollectedVolume {
  std::string root;                     // as the caller gave it
  std::vector<FolderBatch> batches;     // a folder's batch precedes its subfolders'
  uint64_t denied_dirs = 0;
  uint64_t error_dirs = 0;
  uint64_t lossy_names = 0;
  uint64_t skipped = 0;       // links and other mounts' roots, not recorded
  uint64_t reparse_kept = 0;  // always 0 on Linux
  double collect_ms = 0;
  uint64_t threads = 1;
  bool cancelled = false;
  bool over_bound = false;    // stopped past the job's max_entries: a part only
  uint32_t folder_count = 1;  // folder ids handed out, the root's included
  // The folders whose read failed for a passing reason (is_passing_failure),
  // relative to the root ("" the root itself), on-disk bytes, in the order
  // they failed: read again later, they may well succeed. collect_volume
  // only.
  std::vector<std::string> retry_folders;
};

// Whether a folder read that failed with `os_error` may succeed when tried
// again: the process or the system was out of descriptors or memory, the
// call was interrupted, or the folder at that name was not the one listed
// (listed_folder_check).
[[nodiscard]] bool is_passing_failure(uint32_t os_error) noexcept;

// Whether the folder `dir`, opened by its name to be read, is the one that
// its parent's listing (or the index) knows under that name: `listed_id`,
// its file id (0: unknown, not checked). Another folder put there since
// (two folders that traded places) fails with ESTALE: what it holds must
// not be filed under the identity of the other, which a later rename
// would carry to where that other one is.
[[nodiscard]] std::expected<void, platform::ListFailure> listed_folder_check(platform::FdView dir,
                                                                           uint64_t listed_id);

// The absolute form of a folder path that collection opens: a relative text
// is joined to `cwd`, repeated '/' collapse and trailing '/' go, except for
// "/" itself. Bytes are kept as they are; "." and ".." are left to the
// kernel, which resolves them against the real tree. An empty text stays
// empty (and fails to open).
//   "/home//a/"  -> "/home/a"        "///" -> "/"
//   "docs/"      -> cwd + "/docs"
[[nodiscard]] std::string extended_path(std::string_view text, std::string_view cwd);
// As above with the process's current directory; when that cannot be read
// the text is only cleaned of repeated and trailing '/'.
[[nodiscard]] std::string extended_path(std::string_view text);

// Walks the folder tree below `root` with job.parallelism threads under the
// budget. Blocks until the walk ends; folder failures are counted, never
// returned. The root is opened by path (links in it followed: the user named
// it); every folder below it is opened beneath the root, or beneath the
// folder its walker read just before, never through a link or into another
// mount, whatever changed since its parent was listed. No folder stays open
// once its walker moves on or waits, so the volume can be unmounted.
[[nodiscard]] CollectedVolume collect_volume(std::string_view root, const CollectionJob& job,
                                             IoBudget& budget);

// Walks the subtrees of `folders` (paths relative to `root`: names joined
// by '/', on-disk bytes) as collect_volume walks a volume, all in one walk:
// the batch of folders[i] has folder id i + 1, and the root itself is not
// read (it has no batch). The root is opened by path as collect_volume opens
// it; every folder below it, these included, without following a link or
// entering another mount, so a folder swapped for a link since its parent
// was listed is not read (its batch fails). Folders beside each other are
// opened beneath their parent, opened once and kept open by the walker
// while it reads them. Where `parents` (empty, or one per folder) holds the
// open parent of folders[i], that folder is opened beneath it by its last
// name, not by its path from the root: the caller has just listed it, and
// a deep folder's path costs the kernel every name on the way. The parents
// stay the caller's and must stay open during the call. Where `file_ids`
// (empty, or one per folder) holds the file id the caller listed folders[i]
// with, another folder found at that name fails its read (see
// listed_folder_check), as every folder below is checked against its
// parent's listing.
[[nodiscard]] CollectedVolume collect_folders(std::string_view root,
                                              const std::vector<std::string>& folders,
                                              const CollectionJob& job, IoBudget& budget,
                                              std::span<const platform::Fd* const> parents = {},
                                              std::span<const uint64_t> file_ids = {});

}  // namespace vorna::engine
