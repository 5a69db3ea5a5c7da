#include "engine/snapshot.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>


#include "engine/parallel.h"
#include "engine/release_thread.h"
#include "engine/snapshot_caches.h"
#include "platform/heap.h"

namespace vorna::engine {
namespace {

[[noreturn]] void fault(const char* what) {
  throw std::logic_error(std::string("build_snapshot: ") + what);
}

// (device, file id) -> the first entry (lowest entry id) of the file, filled
// from many threads at once: inode numbers repeat across devices, so a file
// is its device and inode together. Open addressing with linear probing: a slot holds
// only an entry id (0, the root, marks a free slot) and the key is read from
// that entry's object, staged at the entry's own index, so the table costs 4
// bytes per slot. A slot, once taken, only ever holds entries of one file
// id, and only ever lowers. It is sized once for every entry at a load of at
// most 1/2 and never grows. The hash is seeded per build so that no chosen
// set of inode numbers can make every build slow. A volume of one device
// (the usual) keeps no devices; else each entered entry's device is kept
// beside it, 8 bytes per entry.
class HardLinkMap {
 public:
  HardLinkMap(uint64_t max_keys, uint64_t seed, bool several_devices) : seed_(seed) {
    const size_t slots = std::bit_ceil(std::max<uint64_t>(max_keys * 2, 16));
    platform::reserve_with_huge_pages(slots_, slots);
    slots_.resize(slots);
    if (several_devices) devices_.resize(max_keys);
  }

  uint64_t device(uint32_t entry) const noexcept { return devices_.empty() ? 0 : devices_[entry]; }

  // Enters `entry` for `file_id` unless a lower entry of it is there. Safe
  // from many threads; objects[entry] must be written before the call, and
  // objects[] of entries entered by other threads is read only after they
  // publish them here.
  void enter(uint64_t file_id, uint64_t dev, uint32_t entry, const std::vector<FileObject>& objects) {
    if (devices_.empty()) dev = 0;        // one device: no need to tell them apart
    else devices_[entry] = dev;          // published with the entry
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(file_id, dev) & mask;; i = (i + 1) & mask) {
      std::atomic_ref<uint32_t> slot(slots_[i]);
      uint32_t held = slot.load(std::memory_order_acquire);
      for (;;) {
        if (held == 0) {
          if (slot.compare_exchange_weak(held, entry, std::memory_order_acq_rel)) return;
          continue;  // `held` reloaded
        }
        if (objects[held].file_id != file_id || device(held) != dev) break;  // another file
        if (held <= entry) return;
        if (slot.compare_exchange_weak(held, entry, std::memory_order_acq_rel)) return;
      }
    }
  }

  // The first entry of `file_id`, once every enter has returned.
  uint32_t first_entry(uint64_t file_id, uint64_t dev, const std::vector<FileObject>& objects) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(file_id, dev) & mask;; i = (i + 1) & mask) {
      const uint32_t held = slots_[i];
      if (held == 0) fault("file id missing from the hard-link map");
      if (objects[held].file_id == file_id && device(held) == dev) return held;
    }
  }

 private:
  size_t hash(uint64_t x, uint64_t dev) const noexcept {  // splitmix64 finaliser
    x ^= seed_ ^ (dev * 0x9E3779B97F4A7C15ULL);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return static_cast<size_t>(x ^ (x >> 31));
  }

  uint64_t seed_;
  std::vector<uint32_t> slots_;
  std::vector<uint64_t> devices_;  // by entry id; empty for one device
};

uint64_t random_seed() {
  std::random_device rd;
  return (uint64_t{rd()} << 32) ^ rd();
}

// Unsigned byte order, then the shorter first (what string_view's compare
// does: char_traits<char> compares as unsigned char).
int compare_bytes(std::string_view a, std::string_view b) noexcept { return a.compare(b); }

void add_aggregate(FolderAggregate& to, const FolderAggregate& from) noexcept {
  to.size += from.size;
  to.allocated += from.allocated;
  to.allocated_unknown_files += from.allocated_unknown_files;
  to.files += from.files;
  to.dirs += from.dirs;
  to.zero_files += from.zero_files;
  to.unreadable_dirs += from.unreadable_dirs;
  to.size_unknown_files += from.size_unknown_files;
}

void add_file(FolderAggregate& to, const FileObject& o) noexcept {
  to.files += 1;
  if (o.size == unknown_u64) {
    to.size_unknown_files += 1;
  } else {
    to.size += o.size;
    if (o.size == 0) to.zero_files += 1;
  }
  if (o.allocated == unknown_u64) {
    to.allocated_unknown_files += 1;
  } else {
    to.allocated += o.allocated;
  }
}

constexpr uint32_t none_u32 = 0xFFFFFFFF;

// Depth of every entry (the root, and entries without parent, 0). Parents
// normally precede their children, but any order is handled; a parent
// cycle is a fault.
void entry_depths(const std::vector<SnapshotEntry>& entries, std::vector<uint32_t>& depth) {
  const auto n = static_cast<uint32_t>(entries.size());
  depth.assign(n, none_u32);
  std::vector<uint32_t> chain;
  for (uint32_t e = 0; e < n; ++e) {
    uint32_t cur = e;
    while (depth[cur] == none_u32) {
      const uint32_t p = to_index(entries[cur].parent);
      if (p == none_u32) {
        depth[cur] = 0;
        break;
      }
      chain.push_back(cur);
      if (chain.size() > n) fault("parent links form a cycle");
      cur = p;
    }
    for (uint32_t d = depth[cur]; !chain.empty(); chain.pop_back()) depth[chain.back()] = ++d;
  }
}

// What one collection amounts to, counted before anything is copied.
struct CollectionSize {
  uint64_t entries = 1;     // the root included
  uint64_t name_bytes = 0;  // the root text included
  uint64_t raw_count = 0, raw_bytes = 0;
};

CollectionSize measure(const CollectedVolume& volume) noexcept {
  CollectionSize size;
  size.name_bytes = volume.root.size();
  for (const FolderBatch& b : volume.batches) {
    size.entries += b.entries.size();
    size.name_bytes += b.names.size();
    size.raw_count += b.raw.size();
    size.raw_bytes += b.raw_names.size();
  }
  return size;
}

// The error text for a collection past `limits`; nullopt when it fits.
std::optional<std::string> limit_passed(const CollectionSize& size, const SnapshotLimits& limits) {
  if (size.entries > limits.entries) {
    return "볼륨의 항목이 너무 많습니다: " + std::to_string(size.entries) + "개 (한도 " +
           std::to_string(limits.entries) + "개)";
  }
  const uint64_t name_bytes = std::max(size.name_bytes, size.raw_bytes);
  if (name_bytes > limits.name_bytes) {
    return "볼륨의 이름이 너무 깁니다: " + std::to_string(name_bytes) + "바이트 (한도 " +
           std::to_string(limits.name_bytes) + "바이트)";
  }
  return std::nullopt;
}

// Where every batch lands in the snapshot: its entries from first_entry[b]
// up to first_entry[b + 1], its names from name_start[b] up to
// name_start[b + 1] in Snapshot::names. Each list ends with one closing
// value, so the last batch is no special case.
struct BatchLayout {
  std::vector<uint32_t> first_entry, name_start;
  std::vector<uint32_t> folder;  // per batch: the folder it lists
  uint64_t raw_count = 0, raw_bytes = 0;
  bool several_devices = false;  // some batch's device differs from the first's

  [[nodiscard]] size_t batches() const noexcept { return first_entry.size() - 1; }
  [[nodiscard]] uint32_t entries() const noexcept { return first_entry.back(); }
};

BatchLayout lay_out_batches(const CollectedVolume& volume) {
  if (volume.folder_count == 0) fault("folder_count is 0");
  const CollectionSize size = measure(volume);
  if (limit_passed(size, SnapshotLimits{})) fault("collection past the snapshot's limits");
  BatchLayout layout;
  layout.raw_count = size.raw_count;
  layout.raw_bytes = size.raw_bytes;
  layout.first_entry.reserve(volume.batches.size() + 1);
  layout.name_start.reserve(volume.batches.size() + 1);
  layout.folder.reserve(volume.batches.size());
  uint32_t entry = 1;
  auto name = static_cast<uint32_t>(volume.root.size());
  for (const FolderBatch& b : volume.batches) {
    layout.several_devices |= b.device != volume.batches[0].device;
    layout.first_entry.push_back(entry);
    layout.name_start.push_back(name);
    layout.folder.push_back(b.folder_id);
    entry += static_cast<uint32_t>(b.entries.size());
    name += static_cast<uint32_t>(b.names.size());
  }
  layout.first_entry.push_back(entry);
  layout.name_start.push_back(name);
  return layout;
}

// The batches are copied in rounds of about equal entry counts. After each
// round its batches are freed and their heap pages handed back, so that the
// collection shrinks while the snapshot grows and the two are never
// resident in full together. Small volumes take one round.
constexpr uint32_t copy_rounds = 4;
constexpr uint32_t one_round_up_to = 1 << 15;  // entries

// The batch index where each round begins, and one closing value.
std::vector<size_t> round_starts(const BatchLayout& layout) {
  const uint32_t n = layout.entries();
  const uint32_t rounds = n > one_round_up_to ? copy_rounds : 1;
  std::vector<size_t> starts{0};
  size_t bi = 0;
  for (uint32_t r = 1; r < rounds; ++r) {
    const uint64_t until = uint64_t{n} * r / rounds;
    while (bi < layout.batches() && layout.first_entry[bi + 1] <= until) ++bi;
    if (bi > starts.back()) starts.push_back(bi);
  }
  if (layout.batches() > starts.back()) starts.push_back(layout.batches());
  return starts;
}

// Batches per task: about 8,000 entries at the usual 16 per folder.
constexpr size_t batch_grain = 512;

template <class Body>
void for_batches(size_t first, size_t end, Body&& body) {
  par::for_each_range(first, end, batch_grain, [&](size_t lo, size_t hi) {
    for (size_t bi = lo; bi < hi; ++bi) body(bi);
  });
}

// Per folder id: its entry (none_u32 until seen; folder 0 is the root) and
// how reading it went.
struct FolderMaps {
  std::vector<uint32_t> entry;
  std::vector<FolderStatus> status;

  explicit FolderMaps(uint32_t folder_count)
      : entry(folder_count, none_u32), status(folder_count, FolderStatus::ok) {
    entry[0] = 0;
  }
  [[nodiscard]] uint32_t count() const noexcept { return static_cast<uint32_t>(entry.size()); }
};

// The root's name, entry and object, and room for everything else, so that
// no array grows (and leaves holes) while filling.
void start_snapshot(CollectedVolume& volume, const BatchLayout& layout, Snapshot& s) {
  const uint32_t n = layout.entries();
  s.root = std::move(volume.root);
  if (s.root.size() > UINT16_MAX) fault("root text longer than a name");
  platform::reserve_with_huge_pages(s.names, layout.name_start.back());
  s.names.append(s.root);
  platform::reserve_with_huge_pages(s.entries, n);
  platform::reserve_with_huge_pages(s.objects, n);
  s.raw_refs.reserve(layout.raw_count);
  s.raw_names.reserve(layout.raw_bytes);
  s.objects.push_back({0, 0, 0, 0, attr_directory, 1});
  s.entries.push_back({no_entry, ObjectId{0}, 0, no_aggregate,
                       static_cast<uint16_t>(s.root.size()), 0, 1});
}

// Folder statuses and the raw bytes of lossy names, few, in batch order.
void copy_statuses_and_raw_names(const CollectedVolume& volume, const BatchLayout& layout,
                                 FolderMaps& folders, Snapshot& s) {
  for (size_t bi = 0; bi < layout.batches(); ++bi) {
    const FolderBatch& b = volume.batches[bi];
    if (b.folder_id >= folders.count()) fault("batch folder id beyond folder_count");
    folders.status[b.folder_id] = b.status;
    for (const RawName& r : b.raw) {
      if (r.entry >= b.entries.size() || uint64_t{r.offset} + r.len > b.raw_names.size())
        fault("raw name outside its batch");
      s.raw_refs.push_back({EntryId{layout.first_entry[bi] + r.entry},
                            static_cast<uint32_t>(s.raw_names.size()), r.len});
      s.raw_names.append(b.raw_names, r.offset, r.len);
    }
  }
  std::stable_sort(s.raw_refs.begin(), s.raw_refs.end(),
                   [](const RawNameRef& a, const RawNameRef& b) { return a.entry < b.entry; });
}

// One round of batches [first, end): their names, entries and objects, the
// objects staged at their entries' ids, each entry's parent still its
// batch's folder id, file ids entered in the hard-link map. Then the
// round's batches go to `release`, which frees them and hands their pages
// back to the system while the next round is copied.
void copy_round(CollectedVolume& volume, const BatchLayout& layout, size_t first, size_t end,
                FolderMaps& folders, HardLinkMap& links, std::vector<uint32_t>& batch_dirs,
                ReleaseThread& release, Snapshot& s) {
  // Names are copied in parallel too, so that the fresh pages are faulted
  // in by many threads.
  s.names.resize_and_overwrite(layout.name_start[end], [&](char* out, size_t size) {
    par::for_each_index(first, end, [&](size_t bi) {
      std::string& names = volume.batches[bi].names;
      std::memcpy(out + layout.name_start[bi], names.data(), names.size());
    });
    return size;
  });
  s.entries.resize(layout.first_entry[end]);
  s.objects.resize(layout.first_entry[end]);
  for_batches(first, end, [&](size_t bi) {
    const FolderBatch& b = volume.batches[bi];
    const uint32_t base = layout.name_start[bi];
    const uint64_t name_bytes = layout.name_start[bi + 1] - base;
    uint32_t e = layout.first_entry[bi], dirs = 0;
    for (const CollectedEntry& ce : b.entries) {
      if (uint64_t{ce.name_offset} + ce.name_len > name_bytes) fault("name outside its batch");
      if (ce.folder_id != no_folder) {
        if (ce.folder_id >= folders.count()) fault("folder id beyond folder_count");
        if (!ce.is_dir) fault("folder id given to a file");
        uint32_t expected = none_u32;
        if (!std::atomic_ref<uint32_t>(folders.entry[ce.folder_id])
                 .compare_exchange_strong(expected, e, std::memory_order_relaxed))
          fault("folder id given twice");
      }
      const auto flags = static_cast<uint8_t>((ce.lossy_name ? entry_lossy_name : 0) |
                                              (ce.attributes & attr_hidden ? entry_hidden_name : 0));
      s.objects[e] = {ce.file_id, ce.size, ce.allocated, ce.mtime, ce.attributes & ~attr_hidden, 1};
      s.entries[e] = {EntryId{b.folder_id}, ObjectId{e}, base + ce.name_offset, no_aggregate,
                      ce.name_len, flags, static_cast<uint8_t>(ce.is_dir ? 1 : 0)};
      if (ce.is_dir) {
        ++dirs;
      } else if (ce.file_id != 0) {
        links.enter(ce.file_id, b.device, e, s.objects);
      }
      ++e;
    }
    batch_dirs[bi] = dirs;
  });
  // Freed by one thread, the release thread's: freeing from the pool's
  // threads would have them queue on the lock of the heap that the
  // collection's blocks came from.
  std::vector<FolderBatch> copied;
  copied.reserve(end - first);
  for (size_t bi = first; bi < end; ++bi) copied.push_back(std::move(volume.batches[bi]));
  release.hand_over(std::move(copied));
}

// Joins the hard links of every file, as taking the entries in order gives:
// a folder or a file without file id makes the next object; a file id seen
// before joins the object of its first entry, which takes size, allocation
// and time from the link with the latest time (the first of equal ones).
// Objects are then packed down to their ids. Counts files, dirs and
// extra_links.
void join_hard_links(const BatchLayout& layout, const HardLinkMap& links,
                     std::vector<uint32_t> batch_dirs, Snapshot& s) {
  const uint32_t n = layout.entries();
  const size_t batch_count = layout.batches();
  const std::vector<uint32_t>& first_entry = layout.first_entry;
  std::vector<uint32_t> batch_links(batch_count);

  // Later links of a file point at its first entry, marked with bit 31
  // until the objects are packed.
  constexpr uint32_t link_bit = layer_id_bit;
  for_batches(0, batch_count, [&](size_t bi) {
    uint32_t later_links = 0;
    for (uint32_t e = first_entry[bi]; e < first_entry[bi + 1]; ++e) {
      const uint64_t file_id = s.objects[e].file_id;
      if (s.entries[e].is_dir || file_id == 0) continue;
      const uint32_t first = links.first_entry(file_id, links.device(e), s.objects);
      if (first == e) continue;
      s.entries[e].object = ObjectId{first | link_bit};
      ++later_links;
    }
    batch_links[bi] = later_links;
  });

  // Object ids: in entry order, one per entry that is not a later link.
  std::vector<uint32_t>& batch_first_object = batch_dirs;  // counted; reused in place
  uint32_t object_count = 1;
  for (size_t bi = 0; bi < batch_count; ++bi) {
    s.dirs += batch_dirs[bi];
    s.extra_links += batch_links[bi];
    batch_first_object[bi] = object_count;
    object_count += first_entry[bi + 1] - first_entry[bi] - batch_links[bi];
  }
  s.files = n - 1 - s.dirs;
  for_batches(0, batch_count, [&](size_t bi) {
    uint32_t object = batch_first_object[bi];
    for (uint32_t e = first_entry[bi]; e < first_entry[bi + 1]; ++e) {
      ObjectId& o = s.entries[e].object;
      if (!(to_index(o) & link_bit)) o = ObjectId{object++};
    }
  });

  // Later links, in entry order, join their first entry's object (still
  // staged at that entry's id); the objects are then packed down to their
  // ids (never above the entry ids, so in increasing order nothing is
  // overwritten before it is moved), and the links take the object ids.
  if (s.extra_links != 0) {
    for (size_t bi = 0; bi < batch_count; ++bi) {
      if (batch_links[bi] == 0) continue;
      for (uint32_t e = first_entry[bi]; e < first_entry[bi + 1]; ++e) {
        const uint32_t o = to_index(s.entries[e].object);
        if (!(o & link_bit)) continue;
        FileObject& joined = s.objects[o & ~link_bit];
        const FileObject& link = s.objects[e];
        joined.links += 1;
        if (link.mtime > joined.mtime) {
          joined.size = link.size;
          joined.allocated = link.allocated;
          joined.mtime = link.mtime;
        }
      }
    }
    for (size_t bi = 0; bi < batch_count; ++bi) {
      if (batch_first_object[bi] == first_entry[bi] && batch_links[bi] == 0) continue;
      for (uint32_t e = first_entry[bi]; e < first_entry[bi + 1]; ++e) {
        const uint32_t o = to_index(s.entries[e].object);
        if (!(o & link_bit)) s.objects[o] = s.objects[e];
      }
    }
    for (size_t bi = 0; bi < batch_count; ++bi) {
      if (batch_links[bi] == 0) continue;
      for (uint32_t e = first_entry[bi]; e < first_entry[bi + 1]; ++e) {
        ObjectId& o = s.entries[e].object;
        if (to_index(o) & link_bit) o = s.entries[to_index(o) & ~link_bit].object;
      }
    }
  }
  s.objects.resize(object_count);
}

// Parents become entry ids (a batch whose folder never appeared as an entry
// leaves its entries without parent; the walk skips them), and folders read
// with failure get their flag.
void resolve_parents(const FolderMaps& folders, Snapshot& s) {
  const uint32_t n = s.entry_count();
  for (uint32_t e = 1; e < n; ++e) {
    SnapshotEntry& r = s.entries[e];
    const uint32_t p = folders.entry[to_index(r.parent)];
    if (p != none_u32 && !s.entries[p].is_dir) fault("parent is not a folder");
    r.parent = EntryId{p};
  }
  for (uint32_t f = 0; f < folders.count(); ++f) {
    if (folders.status[f] == FolderStatus::ok || folders.entry[f] == none_u32) continue;
    const bool denied = folders.status[f] == FolderStatus::denied;
    s.entries[folders.entry[f]].flags |= denied ? entry_read_denied : entry_read_failed;
    // Counted as the entries hold them, so that the layer's corrections
    // of these counts start from the flags they correct.
    ++(denied ? s.denied_dirs : s.error_dirs);
  }
}

// The key table from keys prepared per folder while the walk went on; the
// folders without them get theirs worked out here from the stored names
// (the entries' names are still in s.names at their collected offsets).
// Each batch's keys are then copied to their place and their offsets read
// off the NULs, batches in parallel; while a key is at hand, an entry whose
// name is byte for byte its key gets name_is_key (what
// share_names_with_keys would otherwise read every name and key again
// for).
KeyTable join_prepared_keys(const BatchLayout& layout, PreparedKeys& prepared, Snapshot& s) {
  const size_t batch_count = layout.batches();
  const uint32_t n = layout.entries();
  std::vector<const FolderKeys*> from(batch_count, nullptr);
  std::vector<FolderKeys> worked_out(batch_count);
  par::for_each_range(0, batch_count, batch_grain, [&](size_t lo, size_t hi) {
    NormalizeScratch scratch;
    for (size_t bi = lo; bi < hi; ++bi) {
      const uint32_t first = layout.first_entry[bi], end = layout.first_entry[bi + 1];
      from[bi] = prepared.find(layout.folder[bi], end - first);
      if (from[bi]) continue;
      FolderKeys& k = worked_out[bi];
      for (uint32_t e = first; e < end; ++e) {
        const SnapshotEntry& r = s.entries[e];
        normalize_name(std::string_view(s.names).substr(r.name_offset, r.name_len), k.bytes, scratch);
        k.bytes.push_back('\0');
      }
      from[bi] = &k;
    }
  });
  // Where each batch's keys start; the root's empty key comes first.
  std::vector<uint64_t> start(batch_count + 1);
  start[0] = 1;
  for (size_t bi = 0; bi < batch_count; ++bi) start[bi + 1] = start[bi] + from[bi]->bytes.size();
  const uint64_t total = start[batch_count];
  if (total > UINT32_MAX) throw std::length_error("key table of one snapshot above 4 GiB");
  KeyTable table;
  platform::reserve_with_huge_pages(table.key_offsets, size_t{n} + 1);
  table.key_offsets.resize(size_t{n} + 1);
  platform::reserve_with_huge_pages(table.bytes, total);
  table.bytes.resize_and_overwrite(total, [&](char* out, size_t size) {
    out[0] = '\0';
    table.key_offsets[0] = 0;
    for_batches(0, batch_count, [&](size_t bi) {
      const std::string& bytes = from[bi]->bytes;
      std::memcpy(out + start[bi], bytes.data(), bytes.size());
      auto at = static_cast<uint32_t>(start[bi]);
      for (uint32_t e = layout.first_entry[bi]; e < layout.first_entry[bi + 1]; ++e) {
        table.key_offsets[e] = at;
        const void* nul = std::memchr(out + at, 0, start[bi + 1] - at);
        if (nul == nullptr) fault("prepared keys short of their entries");
        const auto end = static_cast<uint32_t>(static_cast<const char*>(nul) - out);
        SnapshotEntry& r = s.entries[e];
        if (end - at == r.name_len && std::memcmp(out + at, s.names.data() + r.name_offset, r.name_len) == 0)
          r.name_is_key = 1;
        at = end + 1;
      }
      if (at != start[bi + 1]) fault("prepared keys longer than their entries");
    });
    return size;
  });
  table.key_offsets[n] = static_cast<uint32_t>(total);
  return table;
}

// Flags every name that equals its key byte for byte (unless `flagged`:
// the flags are set already) and keeps only the other names (and the root
// text, at offset 0) in a new names buffer: for the common lower-case ASCII
// name the key table already holds its bytes. Entries are cut into ranges
// that each count, then copy, their own names. Returns the names buffer it
// replaced.
[[nodiscard]] std::string share_names_with_keys(Snapshot& s, bool flagged) {
  const uint32_t n = s.entry_count();
  constexpr uint32_t grain = 1u << 16;
  const uint32_t ranges = n <= 1 ? 0 : (n - 1 + grain - 1) / grain;
  std::vector<uint64_t> kept(size_t{ranges} + 1, 0);
  const std::string_view old_names = s.names;
  par::for_each_index(0, ranges, [&](size_t r) {
    const uint32_t lo = 1 + static_cast<uint32_t>(r) * grain, hi = std::min(n, lo + grain);
    uint64_t bytes = 0;
    for (uint32_t e = lo; e < hi; ++e) {
      SnapshotEntry& en = s.entries[e];
      if (!flagged && old_names.substr(en.name_offset, en.name_len) == s.keys.key(e)) en.name_is_key = 1;
      if (!en.name_is_key) bytes += en.name_len;
    }
    kept[r + 1] = bytes;
  });
  kept[0] = s.root.size();
  for (uint32_t r = 0; r < ranges; ++r) kept[r + 1] += kept[r];
  std::string names;
  platform::reserve_with_huge_pages(names, kept[ranges]);
  names.resize_and_overwrite(kept[ranges], [&](char* out, size_t size) {
    std::memcpy(out, s.root.data(), s.root.size());
    par::for_each_index(0, ranges, [&](size_t r) {
      const uint32_t lo = 1 + static_cast<uint32_t>(r) * grain, hi = std::min(n, lo + grain);
      uint64_t at = kept[r];
      for (uint32_t e = lo; e < hi; ++e) {
        SnapshotEntry& en = s.entries[e];
        if (en.name_is_key) {
          en.name_offset = 0;
          continue;
        }
        std::memcpy(out + at, old_names.data() + en.name_offset, en.name_len);
        en.name_offset = static_cast<uint32_t>(at);
        at += en.name_len;
      }
    });
    return size;
  });
  return std::exchange(s.names, std::move(names));
}

// The known sizes of the distinct file objects, each hard-linked file once.
uint64_t total_file_size(const Snapshot& s) noexcept {
  uint64_t total = 0;
  for (size_t o = 1; o < s.objects.size(); ++o) {
    const FileObject& obj = s.objects[o];
    if (!(obj.attributes & attr_directory) && obj.size != unknown_u64) total += obj.size;
  }
  return total;
}

// Gives every folder its aggregate (in entry order) and sums the folders
// level by level from the deepest up, each entry adding to its parent once.
// `depth` and `by_level` are scratch, one u32 per entry each.
void sum_folders(Snapshot& s, std::vector<uint32_t>& depth, std::vector<uint32_t>& by_level) {
  const uint32_t n = s.entry_count();
  uint32_t folders = 0;
  for (SnapshotEntry& r : s.entries) {
    if (r.is_dir) r.aggregate = AggregateId{folders++};
  }
  platform::reserve_with_huge_pages(s.aggs, folders);
  s.aggs.assign(folders, FolderAggregate{});
  for (const SnapshotEntry& r : s.entries) {
    if (r.is_dir && (r.flags & (entry_read_denied | entry_read_failed)))
      s.aggs[to_index(r.aggregate)].unreadable_dirs = 1;
  }
  entry_depths(s.entries, depth);
  const uint32_t max_depth = *std::max_element(depth.begin(), depth.end());
  // Entries grouped by depth, in entry order within a depth.
  std::vector<uint32_t> level_end(size_t{max_depth} + 1, 0);
  for (uint32_t d : depth) ++level_end[d];
  for (size_t d = 1; d < level_end.size(); ++d) level_end[d] += level_end[d - 1];
  by_level.resize(n);
  std::vector<uint32_t> pos = level_end;
  for (uint32_t e = n; e-- > 0;) by_level[--pos[depth[e]]] = e;
  for (uint32_t d = max_depth; d >= 1; --d) {
    for (uint32_t i = level_end[d - 1]; i < level_end[d]; ++i) {
      const SnapshotEntry& r = s.entries[by_level[i]];
      FolderAggregate& to = s.aggs[to_index(s.entries[to_index(r.parent)].aggregate)];
      if (r.is_dir) {
        add_aggregate(to, s.aggs[to_index(r.aggregate)]);
        to.dirs += 1;
      } else {
        add_file(to, s.objects[to_index(r.object)]);
      }
    }
  }
}

// Children grouped by parent: child_list[child_start[p] .. child_start[p +
// 1]) are p's children in child order. Entries without parent are in no
// group.
void group_children(const Snapshot& s, std::vector<uint32_t>& child_start,
                    std::vector<uint32_t>& child_list) {
  const uint32_t n = s.entry_count();
  child_start.assign(size_t{n} + 1, 0);
  for (uint32_t e = 1; e < n; ++e) {
    const uint32_t p = to_index(s.entries[e].parent);
    if (p != none_u32) ++child_start[p + 1];
  }
  for (uint32_t e = 0; e < n; ++e) child_start[e + 1] += child_start[e];
  child_list.resize(child_start[n]);
  // Filled backwards from each group's end, so that a group lists its
  // children in entry order and child_start[p] ends at the group's start.
  for (uint32_t p = 0; p < n; ++p) child_start[p] = child_start[p + 1];
  for (uint32_t e = n; e-- > 1;) {
    const uint32_t p = to_index(s.entries[e].parent);
    if (p != none_u32) child_list[--child_start[p]] = e;
  }
  // Groups are independent, so they are sorted on the pool; the order of
  // each is fixed by child_order alone.
  par::for_each_range(0, n, 4096, [&](size_t lo, size_t hi) {
    for (auto p = static_cast<uint32_t>(lo); p < hi; ++p) {
      if (child_start[p + 1] - child_start[p] < 2) continue;
      std::sort(child_list.begin() + child_start[p], child_list.begin() + child_start[p + 1],
                [&](uint32_t a, uint32_t b) { return child_order(s, EntryId{a}, EntryId{b}); });
    }
  });
}

// The depth-first walk in name order gives rank, subtree_end and preorder.
// An explicit stack, so that no depth exhausts the thread's: a popped entry
// is visited and replaced by its exit marker (bit 31), then its children
// are pushed last first. Entries the walk does not reach keep rank and
// subtree_end 0.
void walk_in_name_order(const std::vector<uint32_t>& child_start,
                        const std::vector<uint32_t>& child_list, Snapshot& s) {
  const uint32_t n = s.entry_count();
  platform::reserve_with_huge_pages(s.rank, n);
  platform::reserve_with_huge_pages(s.subtree_end, n);
  platform::reserve_with_huge_pages(s.preorder, n);
  s.rank.assign(n, 0);
  s.subtree_end.assign(n, 0);
  constexpr uint32_t exit_bit = layer_id_bit;
  std::vector<uint32_t> stack;
  stack.push_back(0);
  while (!stack.empty()) {
    const uint32_t top = stack.back();
    stack.pop_back();
    if (top & exit_bit) {
      s.subtree_end[top & ~exit_bit] = static_cast<uint32_t>(s.preorder.size());
      continue;
    }
    s.rank[top] = static_cast<uint32_t>(s.preorder.size());
    s.preorder.push_back(EntryId{top});
    stack.push_back(top | exit_bit);
    for (uint32_t i = child_start[top + 1]; i > child_start[top]; --i)
      stack.push_back(child_list[i - 1]);
  }
}

void copy_counters(const CollectedVolume& volume, Snapshot& s) noexcept {
  s.lossy_names = volume.lossy_names;
  s.skipped = volume.skipped;
  s.reparse_kept = volume.reparse_kept;
  s.collect_ms = volume.collect_ms;
  s.threads = volume.threads;
  s.cancelled = volume.cancelled;
}

}  // namespace

Snapshot::Snapshot() : caches_(std::make_unique<SnapshotCaches>()) {}
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;
Snapshot::~Snapshot() = default;

std::optional<std::string_view> Snapshot::raw_name(EntryId e) const noexcept {
  if (!(entry(e).flags & entry_lossy_name)) return std::nullopt;
  auto it = std::lower_bound(raw_refs.begin(), raw_refs.end(), e,
                             [](const RawNameRef& r, EntryId id) { return r.entry < id; });
  if (it == raw_refs.end() || it->entry != e) return std::nullopt;
  return std::string_view(raw_names.data() + it->offset, it->len);
}

std::string_view Snapshot::disk_name(EntryId e) const noexcept {
  if (auto raw = raw_name(e)) return *raw;
  return name(e);
}

std::vector<EntryId> Snapshot::children(EntryId e) const {
  if (to_index(e) >= entries.size()) throw std::out_of_range("Snapshot::children: no such entry");
  std::vector<EntryId> out;
  const uint32_t end = subtree_end[to_index(e)];
  for (uint32_t pos = rank[to_index(e)] + 1; pos < end;) {
    const EntryId c = preorder[pos];
    out.push_back(c);
    pos = subtree_end[to_index(c)];
  }
  return out;
}

std::span<const FidEntry> Snapshot::fid_index() const {
  SnapshotCaches& c = *caches_;
  std::call_once(c.fid_once, [&] {
    const auto indexed = [&](uint32_t e) {
      const SnapshotEntry& r = entries[e];
      return !r.is_dir && objects[to_index(r.object)].file_id != 0;
    };
    // Counted first and filled in place: a list grown by doubling and then
    // shrunk would hold about twice its final size at its peak, on a large
    // volume tens of MiB for the first commit that adds a file.
    size_t count = 0;
    for (uint32_t e = 1; e < entries.size(); ++e) count += indexed(e) ? 1 : 0;
    std::vector<FidEntry> fid;
    fid.reserve(count);
    for (uint32_t e = 1; e < entries.size(); ++e) {
      if (indexed(e)) fid.push_back({objects[to_index(entries[e].object)].file_id, EntryId{e}});
    }
    par::sort(fid.begin(), fid.end(), [](const FidEntry& a, const FidEntry& b) {
      return a.file_id != b.file_id ? a.file_id < b.file_id : a.entry < b.entry;
    });
    c.fid = std::move(fid);
    c.fid_ready.store(true, std::memory_order_release);
  });
  return c.fid;
}

SnapshotMemory Snapshot::memory() const {
  SnapshotMemory m;
  m.names = names.capacity();
  m.keys = keys.bytes.capacity() + keys.key_offsets.capacity() * sizeof(uint32_t);
  m.entries = entries.capacity() * sizeof(SnapshotEntry);
  m.objects = objects.capacity() * sizeof(FileObject);
  m.aggs = aggs.capacity() * sizeof(FolderAggregate);
  m.ranks = (rank.capacity() + subtree_end.capacity()) * sizeof(uint32_t) +
            preorder.capacity() * sizeof(EntryId);
  m.raw_names = raw_names.capacity() + raw_refs.capacity() * sizeof(RawNameRef);
  if (caches_) {
    if (caches_->fid_ready.load(std::memory_order_acquire)) {
      m.fid_index = caches_->fid.capacity() * sizeof(FidEntry);
    }
    std::lock_guard lock(caches_->perms_mu);
    for (const auto& order : caches_->perms) {
      if (!order) continue;
      m.perms += order->capacity() * sizeof(EntryId);
      ++m.perm_count;
    }
  }
  return m;
}

bool child_order(const Snapshot& s, EntryId a, EntryId b) noexcept {
  if (int c = compare_bytes(s.keys.key_with_nul(to_index(a)), s.keys.key_with_nul(to_index(b))))
    return c < 0;
  if (int c = compare_bytes(s.name(a), s.name(b))) return c < 0;
  return a < b;
}

std::expected<void, std::string> check_snapshot_limits(const CollectedVolume& volume,
                                                       const SnapshotLimits& limits) {
  if (auto error = limit_passed(measure(volume), limits)) return std::unexpected(std::move(*error));
  return {};
}

Snapshot build_snapshot(CollectedVolume volume, uint32_t volume_id, PreparedKeys keys) {
  const auto started = std::chrono::steady_clock::now();
  const BatchLayout layout = lay_out_batches(volume);
  const uint32_t n = layout.entries();

  Snapshot s;
  start_snapshot(volume, layout, s);
  // Lives to the end of the build, so that the last frees and trims overlap
  // the steps after the copy; everything is freed when the build returns.
  ReleaseThread release;
  {
    FolderMaps folders(volume.folder_count);
    copy_statuses_and_raw_names(volume, layout, folders, s);
    HardLinkMap links(n, random_seed(), layout.several_devices);
    std::vector<uint32_t> batch_dirs(layout.batches());
    const std::vector<size_t> rounds = round_starts(layout);
    for (size_t r = 0; r + 1 < rounds.size(); ++r)
      copy_round(volume, layout, rounds[r], rounds[r + 1], folders, links, batch_dirs, release, s);
    volume.batches = {};
    join_hard_links(layout, links, std::move(batch_dirs), s);
    resolve_parents(folders, s);
  }
  s.total_size = total_file_size(s);
  const bool flagged = !keys.by_folder.empty();
  if (!flagged) {
    s.keys = build_key_table(s.entries, s.names);
  } else {
    s.keys = join_prepared_keys(layout, keys, s);
    release.hand_over(std::move(keys));
  }
  release.hand_over(share_names_with_keys(s, flagged));
  {
    // Two arrays of one u32 per entry serve the folder sums and then the
    // children lists, so that their fresh pages are touched once.
    std::vector<uint32_t> scratch_a, scratch_b;
    platform::reserve_with_huge_pages(scratch_a, size_t{n} + 1);
    platform::reserve_with_huge_pages(scratch_b, n);
    sum_folders(s, scratch_a, scratch_b);
    std::vector<uint32_t>& child_start = scratch_a;
    std::vector<uint32_t>& child_list = scratch_b;
    group_children(s, child_start, child_list);
    walk_in_name_order(child_start, child_list, s);
  }
  copy_counters(volume, s);
  s.generation = 0;
  s.volume_id = volume_id;
  s.build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                   .count();
  return s;
}

}  // namespace vorna::engine
