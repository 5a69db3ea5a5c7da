// engine/layer.h: the change layer laid over a snapshot. Changes that the
// watch reports between two full collections go here, never into the
// snapshot: base entries marked gone, entries that appeared since appended,
// newer metadata for base folders, signed corrections of folder sums.
//
// A published layer is immutable (shared as std::shared_ptr<const Layer>).
// An apply copies it (`Layer next = *published;`), edits the copy with the
// primitives below on one thread, and publishes the copy; readers holding
// the old view keep a consistent picture.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/path.h"
#include "engine/snapshot.h"

namespace vorna::engine {

class Layer;

// What a published volume is: its snapshot, the layer over it, and the
// generation at which the volume was last published.
struct VolumeView {
  std::shared_ptr<const Snapshot> snapshot;
  std::shared_ptr<const Layer> layer;
  uint64_t generation = 0;
};

// Layer entry ids: bit 31 set, the rest an index into Layer::added.
[[nodiscard]] constexpr EntryId layer_entry(uint32_t added_index) noexcept {
  return EntryId{added_index | layer_id_bit};
}
[[nodiscard]] constexpr uint32_t added_index(EntryId e) noexcept {
  return to_index(e) & ~layer_id_bit;
}

// An entry that appeared after the snapshot was built.
struct AddedEntry {
  uint64_t size = 0;       // bytes; unknown_u64 when unknown; 0 for folders
  uint64_t allocated = 0;  // bytes; unknown_u64 when unknown (read by path); 0 for folders
  uint64_t mtime = 0;      // FILETIME: 100-ns units since 1601-01-01 UTC
  uint64_t file_id = 0;    // 0 when the listing gave none
  EntryId parent = no_entry;
  uint32_t name_offset = 0, name_len = 0;  // display name in Layer::display_names
  uint32_t key_offset = 0, key_len = 0;    // normalised name in Layer::normalized_names
  uint32_t attributes = 0;                 // attr_* bits
  uint8_t flags = 0;                       // entry_* bits
  uint8_t is_dir = 0;
  uint8_t alive = 1;  // cleared once when removed, never set again
};
static_assert(sizeof(AddedEntry) == 64);

// Newer metadata of a base folder.
struct MetaOverride {
  uint64_t mtime = 0;       // FILETIME
  uint32_t attributes = 0;  // attr_* bits
  uint8_t flags = 0;        // replaces entry_read_denied/entry_read_failed; entry_lossy_name comes from the snapshot
};

// Hash of u32/u64 keys with a seed of its own, drawn when the map is made
// and kept by copies, so that colliding keys cannot be planted from file
// names or inode numbers across processes.
[[nodiscard]] uint64_t random_hash_seed();

struct SeededHash {
  uint64_t seed = random_hash_seed();
  [[nodiscard]] size_t operator()(uint64_t key) const noexcept {
    uint64_t z = key + seed + 0x9E3779B97F4A7C15ull;  // splitmix64 finaliser
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<size_t>(z ^ (z >> 31));
  }
};

struct EntryIdHash {
  SeededHash h;
  [[nodiscard]] size_t operator()(EntryId e) const noexcept { return h(to_index(e)); }
};

class Layer {
 public:
  // A fresh view of `snapshot`: an empty layer (a zeroed removal bitmap of
  // ceil(entries / 64) words) and the snapshot's own generation.
  [[nodiscard]] static VolumeView create(std::shared_ptr<const Snapshot> snapshot);

  // An empty layer over a snapshot of `base_entries` entries.
  explicit Layer(uint32_t base_entries);

  // One bit per base entry: set = gone. Bits are only ever set.
  std::vector<uint64_t> removed;
  // Appended entries; an index never changes, a folder comes before its children.
  std::vector<AddedEntry> added;
  std::string display_names;     // names of added entries as listed
  std::string normalized_names;  // their normalised names, back to back
  // On-disk bytes of added entries whose names were not valid UTF-8, so that
  // the file is still found on disk; refs sorted by entry (appended in
  // index order).
  std::string raw_names;
  std::vector<RawNameRef> raw_refs;
  // Folder (base or layer) -> indexes of `added` whose parent it is, in
  // order of addition; dead ones stay listed.
  std::unordered_map<EntryId, std::vector<uint32_t>, EntryIdHash> children;
  // Base folder -> newer metadata; never held for a removed entry.
  std::unordered_map<EntryId, MetaOverride, EntryIdHash> meta_overrides;
  // Folder (base or layer) -> signed corrections of its subtree sums, each
  // field a two's-complement i64 stored in the u64.
  std::unordered_map<EntryId, FolderAggregate, EntryIdHash> size_deltas;
  // Nonzero file id -> indexes of added non-folders with that id; dead ones stay.
  std::unordered_map<uint64_t, std::vector<uint32_t>, SeededHash> links;
  // Layer folder -> its birth time as its listing gave it. With the inode
  // it names the folder: inode numbers are reused at once, so an inode alone
  // does not say that a folder seen now is one the index holds.
  std::unordered_map<EntryId, uint64_t, EntryIdHash> births;
  uint32_t dead_count = 0;  // bits set in `removed`
  uint32_t live_added = 0;  // added entries still alive
  // Present folders whose read was refused (entry_read_denied) or failed
  // otherwise (entry_read_failed), as a signed correction of the
  // snapshot's counts: the edits below keep them, so that a folder read
  // again, removed or moved away stops counting. Read them with
  // unreadable_folders.
  int64_t denied_dirs_change = 0;
  int64_t error_dirs_change = 0;
  // An added file shares its file id with another present file (a hard
  // link); copied into every successor, never cleared.
  bool needs_compaction = false;

  // What the layer occupies in bytes, by allocated capacity: its arrays and
  // name buffers, and every map's buckets and nodes with the lists they
  // hold. The one measure of a layer's memory (the status reply's `delta`,
  // the benchmarks), as Snapshot::memory() is the snapshot's.
  [[nodiscard]] uint64_t memory() const noexcept;

  [[nodiscard]] uint32_t base_entries() const noexcept { return base_entries_; }
  [[nodiscard]] bool is_removed(EntryId base) const noexcept {
    const uint32_t i = to_index(base);
    return (removed[i >> 6] >> (i & 63)) & 1;
  }

 private:
  uint32_t base_entries_ = 0;
};

// What an entry reads as through snapshot and layer.
struct EntryMetadata {
  uint64_t size = 0;       // bytes; unknown_u64 when unknown
  uint64_t allocated = 0;  // bytes; unknown_u64 when unknown
  uint64_t mtime = 0;      // FILETIME; 0 or unknown_u64 when unknown
  uint32_t attributes = 0;
  uint64_t file_id = 0;    // 0: none
};

// ---- Reading (any thread, no lock: snapshot and layer are immutable) ----
// An id outside the snapshot's entries or the layer's `added` list is a
// programming fault (throws std::logic_error).

// Present: a base entry whose removed bit is clear, a layer entry alive.
[[nodiscard]] bool is_present(const Snapshot& s, const Layer& l, EntryId e);
[[nodiscard]] bool entry_is_dir(const Snapshot& s, const Layer& l, EntryId e);
// The parent; no_entry above the root.
[[nodiscard]] EntryId entry_parent(const Snapshot& s, const Layer& l, EntryId e);
// Base entries: snapshot flags, with bits 1-2 from an override if one exists.
[[nodiscard]] uint8_t entry_flags(const Snapshot& s, const Layer& l, EntryId e);
// A base folder reads sizes 0 and its override's time and attributes.
[[nodiscard]] EntryMetadata entry_metadata(const Snapshot& s, const Layer& l, EntryId e);
// Snapshot aggregate (base folders) plus the layer's correction, per field
// as a signed sum; a negative sum reads 0. Files read all zero.
[[nodiscard]] FolderAggregate folder_aggregate(const Snapshot& s, const Layer& l, EntryId e);

// The stored name: a base entry's name in the snapshot (the root's is the
// root text), a layer entry's display name.
[[nodiscard]] std::string_view entry_name(const Snapshot& s, const Layer& l, EntryId e);
// The normalised name (empty for the root).
[[nodiscard]] std::string_view entry_normalized_name(const Snapshot& s, const Layer& l, EntryId e);
// The name as the file system holds it: the raw bytes of a lossy name, else
// the stored name. Every access to the file system uses this one.
[[nodiscard]] std::string_view entry_disk_name(const Snapshot& s, const Layer& l, EntryId e);

// Calls fn(EntryId) for each present child of `folder`: a base folder's base
// children in name order, then the layer's children of the folder in order
// of addition. Stops early when fn returns false.
template <class Fn>
void for_each_child(const Snapshot& s, const Layer& l, EntryId folder, Fn&& fn);

// The present children, as for_each_child visits them.
[[nodiscard]] std::vector<EntryId> list_children(const Snapshot& s, const Layer& l, EntryId folder);

// Resolves a path relative to the volume root; empty components (leading,
// trailing, doubled separators) are skipped, "." and ".." are ordinary
// names, no component gives the root. Per component an exact byte match of
// a present child's on-disk name (entry_disk_name) wins; only when none
// exists is the first child with an equal normalised name taken (so "Docs"
// and "docs" side by side both stay reachable, "DOCS" finds one of them, and
// a lossy name is found by its raw bytes or by its U+FFFD form).
[[nodiscard]] std::optional<EntryId> lookup_path(const Snapshot& s, const Layer& l,
                                                 std::string_view path,
                                                 PathStyle style = PathStyle::posix);

// The stored names from the root's child down to `e`, joined with the
// dialect's separator; empty for the root. For showing and keying.
[[nodiscard]] std::string entry_rel_path(const Snapshot& s, const Layer& l, EntryId e,
                                         PathStyle style = PathStyle::posix);
// The same path from the on-disk names (entry_disk_name), for reading the
// folder again.
[[nodiscard]] std::string entry_disk_rel_path(const Snapshot& s, const Layer& l, EntryId e);

// A layer folder's birth time; 0 when unknown (every base entry).
[[nodiscard]] uint64_t entry_birth_time(const Layer& l, EntryId e);

// What the entry adds to its parent's aggregate: a folder's aggregate as the
// layer shows it with dirs + 1; a file's one file with its size and
// allocation (each unknown one counted instead of added).
[[nodiscard]] FolderAggregate entry_contribution(const Snapshot& s, const Layer& l, EntryId e);
// What one file adds to its folders' sums: one file, its size and
// allocation, or one of each unknown count when they are unknown.
[[nodiscard]] FolderAggregate file_contribution(uint64_t size, uint64_t allocated);

// The folders present now whose read was refused, and those whose read
// failed otherwise: the snapshot's counts with the layer's corrections.
struct UnreadableFolders {
  uint64_t denied = 0;
  uint64_t failed = 0;
};
[[nodiscard]] UnreadableFolders unreadable_folders(const Snapshot& s, const Layer& l) noexcept;

// How many folders are above `e` (0 for the root).
[[nodiscard]] uint32_t ancestor_count(const Snapshot& s, const Layer& l, EntryId e);

// Is `a` before `b`: fewer ancestors, or as many and the smaller id (so a
// base id before a layer id of the same depth).
[[nodiscard]] bool depth_order(const Snapshot& s, const Layer& l, EntryId a, EntryId b);

// ---- Editing a private working copy (one writer, never a shared layer) ----

// Counts and lists an apply keeps across edits.
struct EditTally {
  uint64_t added_nodes = 0;    // entries appended
  uint64_t removed_nodes = 0;  // base bits newly set plus added entries that died
  std::vector<uint32_t> link_candidates;  // added indexes whose hard-link status is to test
  // File ids of removed files that another name may share: base files the
  // snapshot joined with other names or that the layer holds a name for,
  // and every layer file with a file id. That other name may still show
  // the old size and time.
  std::vector<uint64_t> removed_file_ids;
};

// A new entry as a listing gives it.
struct NewEntry {
  std::string_view name;      // display name, UTF-8 (lossy names with U+FFFD)
  std::string_view raw_name;  // the on-disk bytes of a lossy name (flags has entry_lossy_name)
  bool is_dir = false;
  uint8_t flags = 0;      // entry_* bits
  uint64_t size = 0, allocated = 0, mtime = 0, file_id = 0;
  uint64_t birth_time = 0;  // folders: FILETIME; 0 when unknown
  uint32_t attributes = 0;
};

// Adds sign (+1 or -1) times each field of `delta` to the correction of `e`
// and of each ancestor up to the root (wrapping u64 arithmetic).
void add_totals(Layer& l, const Snapshot& s, EntryId e, const FolderAggregate& delta, int sign);

// Marks `e` and everything below it gone and subtracts its contribution from
// its ancestors once. A base subtree is one pre-order range of the snapshot;
// layer children of every base folder in it die too, and their overrides
// go. An already dead layer entry changes nothing. The unreadable folders
// it removes stop counting. The file ids of the files it removes that may
// have other names go to tally.removed_file_ids.
void remove_subtree(Layer& l, const Snapshot& s, EntryId e, EditTally& tally);

// Appends an alive entry under `parent` and returns its id. Does not touch
// any sums (see roll_up_added and add_totals) but the counts of unreadable
// folders. A non-folder with a file id is listed in `links`, and in
// tally.link_candidates when `link_candidate`.
EntryId add_entry(Layer& l, EntryId parent, const NewEntry& entry, bool link_candidate,
                  EditTally& tally);

// Makes the sums of a just-added subtree visible: `root` (a layer entry, at
// added index `first`) and every entry appended after it lie below `above`.
void roll_up_added(Layer& l, const Snapshot& s, uint32_t first, EntryId root, EntryId above);

// Inserts or replaces the override of a present base folder; its denied
// and failed bits count from then on instead of the ones it had.
void set_meta_override(Layer& l, const Snapshot& s, EntryId base_folder, const MetaOverride& meta);

// Sets the denied and failed bits of a present folder (base or layer) to
// `bits` (entry_read_denied, entry_read_failed or none), keeping its time
// and attributes. The folder moves between the layer's counts of
// unreadable folders (denied_dirs_change, error_dirs_change; see
// unreadable_folders) as its bits say; the unreadable_dirs of its own and
// its ancestors' sums are left to the caller (see add_totals).
void set_read_bits(Layer& l, const Snapshot& s, EntryId folder, uint8_t bits);

// ---- Template implementation ----

template <class Fn>
void for_each_child(const Snapshot& s, const Layer& l, EntryId folder, Fn&& fn) {
  if (!is_layer_entry(folder)) {
    const uint32_t f = to_index(folder);
    // Children in name order straight from the walk arrays, without the
    // allocation of Snapshot::children.
    if (s.entries[f].is_dir) {
      const uint32_t end = s.subtree_end[f];
      for (uint32_t pos = s.rank[f] + 1; pos < end;) {
        const EntryId c = s.preorder[pos];
        pos = s.subtree_end[to_index(c)];
        if (!l.is_removed(c) && !fn(c)) return;
      }
    }
  }
  const auto it = l.children.find(folder);
  if (it == l.children.end()) return;
  for (uint32_t index : it->second) {
    if (l.added[index].alive && !fn(layer_entry(index))) return;
  }
}

}  // namespace vorna::engine
