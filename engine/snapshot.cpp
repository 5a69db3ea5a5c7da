#include "engine/snapshot.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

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
    std::vector<FidEntry> fid;
    for (uint32_t e = 1; e < entries.size(); ++e) {
      const SnapshotEntry& r = entries[e];
      if (r.is_dir) continue;
      const uint64_t file_id = objects[to_index(r.object)].file_id;
      if (file_id != 0) fid.push_back({file_id, EntryId{e}});
    }
    tbb::parallel_sort(fid.begin(), fid.end(), [](const FidEntry& a, const FidEntry& b) {
      return a.file_id != b.file_id ? a.file_id < b.file_id : a.entry < b.entry;
    });
    fid.shrink_to_fit();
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
      if (order) m.perms += order->capacity() * sizeof(EntryId);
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

Snapshot build_snapshot(CollectedVolume volume, uint32_t volume_id) {
  const auto started = std::chrono::steady_clock::now();
  if (volume.folder_count == 0) fault("folder_count is 0");

  // 1. Capacities, so that no array grows (and leaves holes) while filling,
  // and every batch's first entry id: the batches are then copied in
  // parallel, each to its own range.
  const size_t batch_count = volume.batches.size();
  std::vector<uint32_t> batch_first_entry(batch_count);
  uint64_t entry_count = 1, name_bytes = volume.root.size(), raw_count = 0, raw_bytes = 0;
  bool several_devices = false;
  for (size_t bi = 0; bi < batch_count; ++bi) {
    const FolderBatch& b = volume.batches[bi];
    several_devices |= b.device != volume.batches[0].device;
    batch_first_entry[bi] = static_cast<uint32_t>(entry_count);
    entry_count += b.entries.size();
    name_bytes += b.names.size();
    raw_count += b.raw.size();
    raw_bytes += b.raw_names.size();
    if (entry_count >= layer_id_bit) fault("more entries than an entry id can name");
  }
  if (name_bytes > UINT32_MAX || raw_bytes > UINT32_MAX) fault("names of one snapshot above 4 GiB");
  const auto n = static_cast<uint32_t>(entry_count);

  Snapshot s;
  platform::reserve_with_huge_pages(s.entries, n);
  platform::reserve_with_huge_pages(s.objects, n);
  s.entries.resize(n);
  s.objects.resize(n);  // staged at entry ids until step 5.4 packs them
  s.raw_refs.reserve(raw_count);
  s.raw_names.reserve(raw_bytes);

  // 2. Folder maps.
  const uint32_t folder_count = volume.folder_count;
  std::vector<uint32_t> folder_entry(folder_count, none_u32);
  std::vector<FolderStatus> folder_status(folder_count, FolderStatus::ok);
  folder_entry[0] = 0;

  // 3. Hard-link map.
  HardLinkMap links(n, random_seed(), several_devices);

  // 4. The root.
  s.root = std::move(volume.root);
  // Names: the root text, then every batch's names in batch order, copied
  // in parallel so that the fresh pages are faulted in by many threads.
  std::vector<uint32_t> batch_name_start(batch_count);
  {
    uint64_t at = s.root.size();
    for (size_t i = 0; i < batch_count; ++i) {
      batch_name_start[i] = static_cast<uint32_t>(at);
      at += volume.batches[i].names.size();
    }
  }
  platform::reserve_with_huge_pages(s.names, name_bytes);
  s.names.resize_and_overwrite(name_bytes, [&](char* out, size_t size) {
    std::memcpy(out, s.root.data(), s.root.size());
    tbb::parallel_for(size_t{0}, batch_count, [&](size_t i) {
      const std::string& names = volume.batches[i].names;
      std::memcpy(out + batch_name_start[i], names.data(), names.size());
    });
    return size;
  });
  s.objects[0] = {0, 0, 0, 0, attr_directory, 1};
  s.entries[0] = {no_entry, ObjectId{0}, 0, static_cast<uint32_t>(s.root.size()), no_aggregate,
                  0, 1};

  // 5. Entries and objects. The result is the one that taking the batches
  // in order, entry by entry, gives: a folder or a file without file id
  // makes the next object; a file id seen before joins the object of its
  // first entry, which takes size, allocation and time from the link with
  // the latest time (the first of equal ones). Folder statuses and lossy
  // names, few, go in order first.
  for (size_t bi = 0; bi < batch_count; ++bi) {
    const FolderBatch& b = volume.batches[bi];
    if (b.folder_id >= folder_count) fault("batch folder id beyond folder_count");
    folder_status[b.folder_id] = b.status;
    for (const RawName& r : b.raw) {
      if (r.entry >= b.entries.size() || uint64_t{r.offset} + r.len > b.raw_names.size())
        fault("raw name outside its batch");
      s.raw_refs.push_back({EntryId{batch_first_entry[bi] + r.entry},
                            static_cast<uint32_t>(s.raw_names.size()), r.len});
      s.raw_names.append(b.raw_names, r.offset, r.len);
    }
  }
  std::stable_sort(s.raw_refs.begin(), s.raw_refs.end(),
                   [](const RawNameRef& a, const RawNameRef& b) { return a.entry < b.entry; });

  // Batches per task: about 8,000 entries at the usual 16 per folder.
  constexpr size_t batch_grain = 512;
  auto for_batches = [&](auto&& body) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, batch_count, batch_grain),
                      [&](const tbb::blocked_range<size_t>& range) {
                        for (size_t bi = range.begin(); bi < range.end(); ++bi) body(bi);
                      });
  };
  auto batch_end = [&](size_t bi) { return bi + 1 < batch_count ? batch_first_entry[bi + 1] : n; };
  std::vector<uint32_t> batch_dirs(batch_count), batch_links(batch_count);

  // 5.1 Every entry, its parent still the batch's folder id (until step 6),
  // its object staged at its own id; file ids entered in the map.
  for_batches([&](size_t bi) {
    const FolderBatch& b = volume.batches[bi];
    const uint32_t base = batch_name_start[bi];
    uint32_t e = batch_first_entry[bi], dirs = 0;
    for (const CollectedEntry& ce : b.entries) {
      if (uint64_t{ce.name_offset} + ce.name_len > b.names.size()) fault("name outside its batch");
      if (ce.folder_id != no_folder) {
        if (ce.folder_id >= folder_count) fault("folder id beyond folder_count");
        if (!ce.is_dir) fault("folder id given to a file");
        uint32_t expected = none_u32;
        if (!std::atomic_ref<uint32_t>(folder_entry[ce.folder_id])
                 .compare_exchange_strong(expected, e, std::memory_order_relaxed))
          fault("folder id given twice");
      }
      s.objects[e] = {ce.file_id, ce.size, ce.allocated, ce.mtime, ce.attributes, 1};
      s.entries[e] = {EntryId{b.folder_id}, ObjectId{e}, base + ce.name_offset, ce.name_len,
                      no_aggregate, static_cast<uint8_t>(ce.lossy_name ? entry_lossy_name : 0),
                      static_cast<uint8_t>(ce.is_dir ? 1 : 0)};
      if (ce.is_dir) {
        ++dirs;
      } else if (ce.file_id != 0) {
        links.enter(ce.file_id, b.device, e, s.objects);
      }
      ++e;
    }
    batch_dirs[bi] = dirs;
  });
  volume.batches = {};  // copied; freed now rather than at the end

  // 5.2 Later links of a file point at its first entry, marked with bit 31
  // until step 5.4.
  constexpr uint32_t link_bit = layer_id_bit;
  for_batches([&](size_t bi) {
    uint32_t later_links = 0;
    for (uint32_t e = batch_first_entry[bi]; e < batch_end(bi); ++e) {
      const uint64_t file_id = s.objects[e].file_id;
      if (s.entries[e].is_dir || file_id == 0) continue;
      const uint32_t first = links.first_entry(file_id, links.device(e), s.objects);
      if (first == e) continue;
      s.entries[e].object = ObjectId{first | link_bit};
      ++later_links;
    }
    batch_links[bi] = later_links;
  });

  // 5.3 Object ids: in entry order, one per entry that is not a later link.
  std::vector<uint32_t>& batch_first_object = batch_dirs;  // counted; reused in place
  uint32_t object_count = 1;
  for (size_t bi = 0; bi < batch_count; ++bi) {
    s.dirs += batch_dirs[bi];
    s.extra_links += batch_links[bi];
    batch_first_object[bi] = object_count;
    object_count += batch_end(bi) - batch_first_entry[bi] - batch_links[bi];
  }
  s.files = n - 1 - s.dirs;
  for_batches([&](size_t bi) {
    uint32_t object = batch_first_object[bi];
    for (uint32_t e = batch_first_entry[bi]; e < batch_end(bi); ++e) {
      ObjectId& o = s.entries[e].object;
      if (!(to_index(o) & link_bit)) o = ObjectId{object++};
    }
  });

  // 5.4 Later links, in entry order, join their first entry's object (still
  // staged at that entry's id); the objects are then packed down to their
  // ids (never above the entry ids, so in increasing order nothing is
  // overwritten before it is moved), and the links take the object ids.
  if (s.extra_links != 0) {
    for (size_t bi = 0; bi < batch_count; ++bi) {
      if (batch_links[bi] == 0) continue;
      for (uint32_t e = batch_first_entry[bi]; e < batch_end(bi); ++e) {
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
      if (batch_first_object[bi] == batch_first_entry[bi] && batch_links[bi] == 0) continue;
      for (uint32_t e = batch_first_entry[bi]; e < batch_end(bi); ++e) {
        const uint32_t o = to_index(s.entries[e].object);
        if (!(o & link_bit)) s.objects[o] = s.objects[e];
      }
    }
    for (size_t bi = 0; bi < batch_count; ++bi) {
      if (batch_links[bi] == 0) continue;
      for (uint32_t e = batch_first_entry[bi]; e < batch_end(bi); ++e) {
        ObjectId& o = s.entries[e].object;
        if (to_index(o) & link_bit) o = s.entries[to_index(o) & ~link_bit].object;
      }
    }
  }
  s.objects.resize(object_count);
  batch_first_entry = {};
  batch_first_object = {};
  batch_links = {};

  // 6. Parents: folder id -> entry id. A batch whose folder never appeared
  // as an entry leaves its entries without parent; the walk skips them.
  for (uint32_t e = 1; e < n; ++e) {
    SnapshotEntry& r = s.entries[e];
    const uint32_t p = folder_entry[to_index(r.parent)];
    if (p != none_u32 && !s.entries[p].is_dir) fault("parent is not a folder");
    r.parent = EntryId{p};
  }

  // 7. Failed folders.
  for (uint32_t f = 0; f < folder_count; ++f) {
    if (folder_status[f] == FolderStatus::ok || folder_entry[f] == none_u32) continue;
    s.entries[folder_entry[f]].flags |=
        folder_status[f] == FolderStatus::denied ? entry_read_denied : entry_read_failed;
  }
  folder_entry = {};
  folder_status = {};

  // 8. Total size of the distinct known-size file objects.
  for (size_t o = 1; o < s.objects.size(); ++o) {
    const FileObject& obj = s.objects[o];
    if (!(obj.attributes & attr_directory) && obj.size != unknown_u64) s.total_size += obj.size;
  }

  // 9. Key table.
  s.keys = build_key_table(s.entries, s.names);

  // Two scratch arrays of one u32 per entry serve steps 10 to 12 in turn,
  // so that fresh pages are touched once.
  std::vector<uint32_t> scratch_a, scratch_b;
  platform::reserve_with_huge_pages(scratch_a, size_t{n} + 1);
  platform::reserve_with_huge_pages(scratch_b, n);

  // 10. Aggregates, level by level from the deepest up.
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
  {
    std::vector<uint32_t>& depth = scratch_a;
    entry_depths(s.entries, depth);
    const uint32_t max_depth = *std::max_element(depth.begin(), depth.end());
    // Entries grouped by depth, in entry order within a depth.
    std::vector<uint32_t> level_end(size_t{max_depth} + 1, 0);
    for (uint32_t d : depth) ++level_end[d];
    for (size_t d = 1; d < level_end.size(); ++d) level_end[d] += level_end[d - 1];
    std::vector<uint32_t>& by_level = scratch_b;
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

  // 11. Children grouped by parent (child_start[p] .. child_start[p + 1]
  // in child_list), each group in child order.
  std::vector<uint32_t>& child_start = scratch_a;
  child_start.assign(size_t{n} + 1, 0);
  for (uint32_t e = 1; e < n; ++e) {
    const uint32_t p = to_index(s.entries[e].parent);
    if (p != none_u32) ++child_start[p + 1];
  }
  for (uint32_t e = 0; e < n; ++e) child_start[e + 1] += child_start[e];
  std::vector<uint32_t>& child_list = scratch_b;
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
  tbb::parallel_for(tbb::blocked_range<uint32_t>(0, n, 4096), [&](const auto& range) {
    for (uint32_t p = range.begin(); p < range.end(); ++p) {
      if (child_start[p + 1] - child_start[p] < 2) continue;
      std::sort(child_list.begin() + child_start[p], child_list.begin() + child_start[p + 1],
                [&](uint32_t a, uint32_t b) { return child_order(s, EntryId{a}, EntryId{b}); });
    }
  });

  // 12. The depth-first walk in name order, with an explicit stack: a popped
  // entry is visited and replaced by its exit marker (bit 31), then its
  // children are pushed last first.
  platform::reserve_with_huge_pages(s.rank, n);
  platform::reserve_with_huge_pages(s.subtree_end, n);
  platform::reserve_with_huge_pages(s.preorder, n);
  s.rank.assign(n, 0);
  s.subtree_end.assign(n, 0);
  {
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

  // 13. Counters.
  // The collection's batches are gone; their pages, scattered over the
  // walking threads' heaps, go back to the system (about 60 MB per million
  // entries, some 20 ms).
  platform::release_free_heap();
  s.denied_dirs = volume.denied_dirs;
  s.error_dirs = volume.error_dirs;
  s.lossy_names = volume.lossy_names;
  s.skipped = volume.skipped;
  s.reparse_kept = volume.reparse_kept;
  s.collect_ms = volume.collect_ms;
  s.threads = volume.threads;
  s.cancelled = volume.cancelled;
  s.generation = 0;
  s.volume_id = volume_id;
  s.build_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                   .count();
  return s;
}

}  // namespace vorna::engine
