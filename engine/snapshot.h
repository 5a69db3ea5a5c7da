// engine/snapshot.h: the immutable index of one volume as one collection saw
// it, and the cached sort orders of its entries.
//
// Every per-entry datum lives in a flat array of fixed-size records indexed
// by u32 ids, plus two byte buffers (names, keys). A snapshot is built once
// by build_snapshot and then shared read-only (std::shared_ptr<const
// Snapshot>); only its two caches, the sort orders and the file-id index, go
// from empty to filled later, without changing what it says.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/collect.h"
#include "engine/key_feed.h"
#include "engine/normalize.h"

namespace vorna::engine {

// An entry of one volume. Bit 31 clear: an index into Snapshot::entries (0
// is the root). Bit 31 set: an entry added by the change layer, never an
// index into a snapshot array.
enum class EntryId : uint32_t {};
// An index into Snapshot::objects; object 0 belongs to the root.
enum class ObjectId : uint32_t {};
// An index into Snapshot::aggs, one per folder in entry order of the folders.
enum class AggregateId : uint32_t {};

inline constexpr EntryId root_entry{0};
inline constexpr EntryId no_entry{0xFFFFFFFF};      // the root's parent
inline constexpr AggregateId no_aggregate{0xFFFFFFFF};  // a file's aggregate
inline constexpr uint32_t layer_id_bit = 0x80000000;

[[nodiscard]] constexpr uint32_t to_index(EntryId e) noexcept { return static_cast<uint32_t>(e); }
[[nodiscard]] constexpr uint32_t to_index(ObjectId o) noexcept { return static_cast<uint32_t>(o); }
[[nodiscard]] constexpr uint32_t to_index(AggregateId a) noexcept { return static_cast<uint32_t>(a); }
[[nodiscard]] constexpr bool is_layer_entry(EntryId e) noexcept {
  return (to_index(e) & layer_id_bit) != 0;
}

// SnapshotEntry::flags bits.
inline constexpr uint8_t entry_lossy_name = 0x01;   // the on-disk name was not valid UTF-8
inline constexpr uint8_t entry_read_denied = 0x02;  // reading this folder was refused
inline constexpr uint8_t entry_read_failed = 0x04;  // reading this folder failed otherwise
// The name is a hidden one (on Linux: it begins with '.'). Hidden-ness
// belongs to the name, so hard links of one file can differ in it: it is
// kept per entry, never in the shared FileObject (see Snapshot::attributes).
inline constexpr uint8_t entry_hidden_name = 0x08;

struct SnapshotEntry {
  EntryId parent;          // no_entry for the root
  ObjectId object;
  uint32_t name_offset;    // in Snapshot::names, unless name_is_key
  AggregateId aggregate;   // no_aggregate for a file
  uint16_t name_len;       // bytes; the root's name is the root text
  uint8_t flags;           // entry_* bits
  uint8_t is_dir : 1;      // 1 for a folder, the root included
  // The stored name is byte for byte the key (as most names are: lower-case
  // ASCII ones), so it is read from the key table and Snapshot::names does
  // not hold it.
  uint8_t name_is_key : 1;
};
static_assert(sizeof(SnapshotEntry) == 20);

// One per folder entry, one per file without a file id, one per distinct
// file id among files: the hard links of one file share one object.
struct FileObject {
  uint64_t file_id;    // inode number; 0 when unknown (read by path, and the root)
  uint64_t size;       // logical size in bytes; unknown_u64 when unknown
  uint64_t allocated;  // allocated bytes; unknown_u64 when unknown
  uint64_t mtime;      // FILETIME: 100-ns units since 1601-01-01 UTC
  uint32_t attributes; // attr_* bits but attr_hidden, which each entry keeps in its flags
  uint32_t links;      // entries sharing this object
};
static_assert(sizeof(FileObject) == 40);

// Sums over a folder's whole subtree, the folder itself excluded except in
// unreadable_dirs. A file with several links below counts once per link.
// Unknown sizes are counted, never added.
struct FolderAggregate {
  uint64_t size;                     // bytes: known sizes of the files below
  uint64_t allocated;                // bytes: known allocation sizes of the files below
  uint64_t allocated_unknown_files;  // files below whose allocation size is unknown
  uint64_t files;                    // file entries below
  uint64_t dirs;                     // folder entries below
  uint64_t zero_files;               // files below with known size 0
  uint64_t unreadable_dirs;          // folders read with failure, this one included
  uint64_t size_unknown_files;       // files below whose size is unknown
};
static_assert(sizeof(FolderAggregate) == 64);

// The on-disk bytes of an entry whose name was lossy: Snapshot::raw_names
// [offset, offset + len).
struct RawNameRef {
  EntryId entry;
  uint32_t offset, len;
};
static_assert(sizeof(RawNameRef) == 12);

// One pair of the file-id index: a non-folder entry with a known file id.
struct FidEntry {
  uint64_t file_id;
  EntryId entry;
};
static_assert(sizeof(FidEntry) == 16);

enum class SortKey : uint8_t { Name = 0, Size = 1, Path = 2, Mtime = 3 };
inline constexpr uint32_t sort_key_count = 4;

// Every entry of one snapshot but the root (ids 1 .. entries - 1, each once),
// in one sort key's order. Immutable once returned.
using SortOrder = std::vector<EntryId>;

// Bytes held by each array of a snapshot (capacities, not sizes). `ranks`
// counts rank, subtree_end and preorder together.
struct SnapshotMemory {
  uint64_t names = 0, keys = 0, entries = 0, objects = 0, aggs = 0, ranks = 0;
  uint64_t raw_names = 0;  // lossy names' on-disk bytes and their refs
  uint64_t perms = 0;      // cached sort orders built so far
  uint64_t fid_index = 0;  // 0 until first used
  uint32_t perm_count = 0; // sort orders cached, read with `perms`
  [[nodiscard]] uint64_t total() const noexcept {
    return names + keys + entries + objects + aggs + ranks + raw_names + perms + fid_index;
  }
};

struct SnapshotCaches;  // sort orders and file-id index, filled on first use

class Snapshot {
 public:
  Snapshot();
  Snapshot(Snapshot&&) noexcept;
  Snapshot& operator=(Snapshot&&) noexcept;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot();

  std::string root;  // the root path text as the collection was given it
  std::vector<FileObject> objects;
  std::vector<SnapshotEntry> entries;
  std::string names;  // stored names that differ from their keys, UTF-8, back to back
  KeyTable keys;      // normalised names
  std::vector<FolderAggregate> aggs;
  std::vector<uint32_t> rank;         // per entry: walk position (root 0)
  std::vector<uint32_t> subtree_end;  // per entry: walk position after its last descendant
  std::vector<EntryId> preorder;      // per walk position: the entry there
  // On-disk bytes of lossy names, sorted by entry id.
  std::vector<RawNameRef> raw_refs;
  std::string raw_names;

  // Folders whose entries carry entry_read_denied, entry_read_failed.
  uint64_t denied_dirs = 0, error_dirs = 0;
  // Counters of the collection.
  uint64_t lossy_names = 0, skipped = 0, reparse_kept = 0;
  double collect_ms = 0;
  uint64_t threads = 1;
  bool cancelled = false;

  uint64_t generation = 0;   // set by the publisher before first sharing
  uint64_t files = 0;        // file entries
  uint64_t dirs = 0;         // folder entries without the root
  uint64_t total_size = 0;   // bytes of the distinct known-size file objects
  uint64_t extra_links = 0;  // file entries that joined an existing object
  double build_ms = 0;
  uint32_t volume_id = 0;

  [[nodiscard]] uint32_t entry_count() const noexcept {
    return static_cast<uint32_t>(entries.size());
  }
  [[nodiscard]] const SnapshotEntry& entry(EntryId e) const noexcept { return entries[to_index(e)]; }
  [[nodiscard]] const FileObject& object_of(EntryId e) const noexcept {
    return objects[to_index(entry(e).object)];
  }
  // The folder's aggregate; a file has none (precondition: is_dir).
  [[nodiscard]] const FolderAggregate& aggregate_of(EntryId e) const noexcept {
    return aggs[to_index(entry(e).aggregate)];
  }
  // The entry's attributes: its object's, with attr_hidden when its own
  // name is hidden.
  [[nodiscard]] uint32_t attributes(EntryId e) const noexcept {
    const SnapshotEntry& r = entry(e);
    return objects[to_index(r.object)].attributes |
           ((r.flags & entry_hidden_name) != 0 ? attr_hidden : 0);
  }
  // The stored name (UTF-8, lossy names with U+FFFD).
  [[nodiscard]] std::string_view name(EntryId e) const noexcept {
    const SnapshotEntry& r = entry(e);
    if (r.name_is_key) return keys.key(to_index(e));
    return {names.data() + r.name_offset, r.name_len};
  }
  // The normalised name, without its NUL; empty for the root.
  [[nodiscard]] std::string_view key(EntryId e) const noexcept { return keys.key(to_index(e)); }
  // The on-disk bytes of a lossy name; nullopt when the name is not lossy.
  [[nodiscard]] std::optional<std::string_view> raw_name(EntryId e) const noexcept;
  // The bytes to hand to the file system: the raw bytes of a lossy name,
  // else the stored name.
  [[nodiscard]] std::string_view disk_name(EntryId e) const noexcept;

  // The children of `e` in name order (child_order); empty for a file or an
  // entry the walk did not reach. Reads rank/subtree_end/preorder only.
  [[nodiscard]] std::vector<EntryId> children(EntryId e) const;

  // (file id, entry id) of every non-folder entry with a known file id,
  // sorted by file id then entry id. Built on the first call (once, under a
  // once-only guard); later calls return the same list.
  [[nodiscard]] std::span<const FidEntry> fid_index() const;

  [[nodiscard]] SnapshotMemory memory() const;

 private:
  friend std::shared_ptr<const SortOrder> sort_order(const Snapshot&, SortKey, bool);
  friend std::shared_ptr<const SortOrder> cached_sort_order(const Snapshot&, SortKey, bool);
  std::unique_ptr<SnapshotCaches> caches_;
};

// The most one snapshot can hold: entry ids stay below bit 31 (layer ids
// have it set) and name offsets are u32. Tests lower them.
struct SnapshotLimits {
  uint64_t entries = layer_id_bit - 1;  // entries, the root included
  uint64_t name_bytes = UINT32_MAX;     // stored names, the root text included; and lossy names' raw bytes
};

// Whether one collection fits a snapshot within `limits`. The error, a text
// for the volume's status, names the count and the limit it passes. Cheap:
// reads the batches' sizes only.
[[nodiscard]] std::expected<void, std::string> check_snapshot_limits(
    const CollectedVolume& volume, const SnapshotLimits& limits = {});

// Builds the snapshot of one collection. Never fails on data: folder read
// failures become entry flags and unreadable_dirs. A volume past the
// snapshot's limits (check_snapshot_limits first), a folder_count of 0, a
// folder id at or beyond folder_count, or a parent that is not a folder is
// a programming fault (throws std::logic_error). Copies the batches and
// joins hard links on the TBB pool; the key table uses threads only above
// name_table_parallel_above entries. The result does not depend on the
// number of threads. Consumes the batches as it copies them, handing their
// heap pages back to the system as it goes (on a thread of its own, while
// the build carries on), so that batches and snapshot are never resident in
// full together; what it freed is back with the system when it returns. `keys` holds keys worked out while
// the walk went on (KeyFeed); the key table takes them as they are and works
// out only those of folders it lacks, with the same result.
[[nodiscard]] Snapshot build_snapshot(CollectedVolume volume, uint32_t volume_id,
                                      PreparedKeys keys = {});

// child_order: is `a` before `b`, two children of one folder? Keys with
// their NUL byte by byte, then stored names, then entry id.
[[nodiscard]] bool child_order(const Snapshot& s, EntryId a, EntryId b) noexcept;

// The order of every entry but the root by `key` and direction, computed on
// first use with a parallel sort and cached in the snapshot (at most one per
// key and direction, eight in all). Thread-safe; the cache lock is held only
// to look up and to store, never while sorting. Two threads that miss at
// once both sort; both get identical orders and the later store is kept.
// Comparisons end on distinct ranks, so the order never depends on the
// sorting algorithm or thread count.
[[nodiscard]] std::shared_ptr<const SortOrder> sort_order(const Snapshot& s, SortKey key,
                                                          bool descending);

// The order the cache holds now for (key, descending), or null; never sorts.
[[nodiscard]] std::shared_ptr<const SortOrder> cached_sort_order(const Snapshot& s, SortKey key,
                                                                 bool descending);

}  // namespace vorna::engine
