/*
 * Implements the edit layer over an immutable snapshot: base entries are hidden by a removed
 * bitset, new entries are appended to `added` and addressed by layer ids, and folder totals,
 * metadata and read bits are corrected through per-entry maps. Every accessor dispatches on
 * is_layer_entry and throws logic_error for an id out of range. Totals stay consistent by order:
 * remove_subtree subtracts an entry from its ancestors before marking it, while add_entry only
 * appends and a later roll_up_added sums the new block bottom-up and adds it to the ancestors
 * once. Unreadable folder counts are kept as signed changes to the snapshot's counts.
 */
#include "engine/layer.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "engine/normalize.h"

namespace vorna::engine {

namespace {

// Every accessor funnels through this, so a bad id is treated as a programming error, never as an
// absent entry.
[[noreturn]] void bad_entry(EntryId e) {
  throw std::logic_error("entry id out of range: " + std::to_string(to_index(e)));
}

const SnapshotEntry& base_of(const Snapshot& s, EntryId e) {
  if (to_index(e) >= s.entries.size()) bad_entry(e);
  return s.entries[to_index(e)];
}

const AddedEntry& added_of(const Layer& l, EntryId e) {
  const uint32_t i = added_index(e);
  if (i >= l.added.size()) bad_entry(e);
  return l.added[i];
}

AddedEntry& added_of(Layer& l, EntryId e) {
  const uint32_t i = added_index(e);
  if (i >= l.added.size()) bad_entry(e);
  return l.added[i];
}

constexpr uint8_t read_bits = entry_read_denied | entry_read_failed;

// Counts a folder with the read bits `flags` in (sign +1) or out (-1) of
// the layer's unreadable folders.
void count_unreadable(Layer& l, uint8_t flags, int sign) noexcept {
  // A folder carrying both bits counts once in each tally.
  if (flags & entry_read_denied) l.denied_dirs_change += sign;
  if (flags & entry_read_failed) l.error_dirs_change += sign;
}

// Field-wise view of a FolderAggregate, so that the eight fields are summed
// in one loop.
constexpr size_t aggregate_fields = sizeof(FolderAggregate) / sizeof(uint64_t);

// Subtraction wraps, so a delta can go below zero: into.files 0 minus delta.files 2 stores 2^64 -
// 2, which reads as -2 when taken as i64.
void add_scaled(FolderAggregate& into, const FolderAggregate& delta, int sign) {
  uint64_t* a = &into.size;
  const uint64_t* d = &delta.size;
  for (size_t i = 0; i < aggregate_fields; ++i) {
    a[i] = sign >= 0 ? a[i] + d[i] : a[i] - d[i];  // wraps: the fields are i64 deltas
  }
}

// What the heap hands out for a request of `bytes`: its header, rounded to
// 16, at least 32 (glibc on 64-bit).
uint64_t heap_block(uint64_t bytes) noexcept {
  // No request, no block.
  if (bytes == 0) return 0;
  // Examples: 1 byte gives 32 (the floor); 40 bytes gives (40 + 8 + 15) & ~15 = 48.
  return std::max<uint64_t>(32, (bytes + 8 + 15) & ~uint64_t{15});
}

// A node-based hash map: its bucket array and one block per node.
template <class Map>
uint64_t map_bytes(const Map& map) noexcept {
  using Node = std::pair<typename Map::key_type, typename Map::mapped_type>;
  // Estimated as a pointer array for the buckets plus, per node, a block holding a next pointer
  // and the key/value pair.
  return heap_block(map.bucket_count() * sizeof(void*)) + map.size() * heap_block(sizeof(void*) + sizeof(Node));
}

// The lists a map holds as its values.
template <class Map>
uint64_t list_bytes(const Map& map) noexcept {
  uint64_t n = 0;
  // Counts each list's capacity, not its size, since that is what was allocated.
  for (const auto& [key, list] : map) n += heap_block(list.capacity() * sizeof(list[0]));
  return n;
}

}  // namespace

// An estimate of the heap the layer owns, built from the same per-block rounding for every buffer,
// map and map-held list; nothing is measured.
uint64_t Layer::memory() const noexcept {
  return heap_block(removed.capacity() * sizeof(uint64_t)) + heap_block(added.capacity() * sizeof(AddedEntry)) +
         heap_block(display_names.capacity()) + heap_block(normalized_names.capacity()) +
         heap_block(raw_names.capacity()) + heap_block(raw_refs.capacity() * sizeof(RawNameRef)) +
         map_bytes(children) + list_bytes(children) + map_bytes(meta_overrides) + map_bytes(size_deltas) +
         map_bytes(links) + list_bytes(links) + map_bytes(births);
}

// The root has no parent and counts 0; the cost grows with depth.
uint32_t ancestor_count(const Snapshot& s, const Layer& l, EntryId e) {
  uint32_t n = 0;
  for (EntryId p = entry_parent(s, l, e); p != no_entry; p = entry_parent(s, l, p)) ++n;
  return n;
}

// An unknown size adds nothing to size and counts in size_unknown_files; a known 0 counts in
// zero_files; allocated is judged on its own. Example: size unknown, allocated 4096 gives files 1,
// size_unknown_files 1, allocated 4096.
FolderAggregate file_contribution(uint64_t size, uint64_t allocated) {
  FolderAggregate c{};
  c.files = 1;
  if (size == unknown_u64) {
    c.size_unknown_files = 1;
  } else {
    c.size = size;
    if (size == 0) c.zero_files = 1;
  }
  if (allocated == unknown_u64) {
    c.allocated_unknown_files = 1;
  } else {
    c.allocated = allocated;
  }
  return c;
}

uint64_t random_hash_seed() {
  std::random_device device;
  // One draw is shifted into the upper 32 bits and another ORed into the lower ones.
  return uint64_t{device()} << 32 | device();
}

Layer::Layer(uint32_t base_entries)
    : removed((uint64_t{base_entries} + 63) / 64, 0), base_entries_(base_entries) {}

// An empty layer over the snapshot, tagged with the snapshot's generation.
VolumeView Layer::create(std::shared_ptr<const Snapshot> snapshot) {
  auto layer = std::make_shared<const Layer>(snapshot->entry_count());
  const uint64_t generation = snapshot->generation;
  return VolumeView{std::move(snapshot), std::move(layer), generation};
}

bool is_present(const Snapshot& s, const Layer& l, EntryId e) {
  // A layer entry is present while alive; a base entry while its removed bit is clear.
  if (is_layer_entry(e)) return added_of(l, e).alive;
  // Called only for its bounds check.
  base_of(s, e);
  return !l.is_removed(e);
}

bool entry_is_dir(const Snapshot& s, const Layer& l, EntryId e) {
  return is_layer_entry(e) ? added_of(l, e).is_dir != 0 : base_of(s, e).is_dir != 0;
}

EntryId entry_parent(const Snapshot& s, const Layer& l, EntryId e) {
  return is_layer_entry(e) ? added_of(l, e).parent : base_of(s, e).parent;
}

uint8_t entry_flags(const Snapshot& s, const Layer& l, EntryId e) {
  if (is_layer_entry(e)) {
    // Added entries keep hidden-ness in their attributes, read from the name.
    const AddedEntry& a = added_of(l, e);
    return static_cast<uint8_t>(a.flags | ((a.attributes & attr_hidden) != 0 ? entry_hidden_name : 0));
  }
  const uint8_t base = base_of(s, e).flags;
  const auto it = l.meta_overrides.find(e);
  if (it == l.meta_overrides.end()) return base;
  // An override comes from reading the folder again; what the name says
  // stays the snapshot's.
  return static_cast<uint8_t>((base & (entry_lossy_name | entry_hidden_name)) | it->second.flags);
}

EntryMetadata entry_metadata(const Snapshot& s, const Layer& l, EntryId e) {
  if (is_layer_entry(e)) {
    const AddedEntry& a = added_of(l, e);
    return {a.size, a.allocated, a.mtime, a.attributes, a.file_id};
  }
  const SnapshotEntry& b = base_of(s, e);
  const FileObject& o = s.objects[to_index(b.object)];
  // The entry's own attributes: hard links share the object, not the name,
  // and a hidden name hides only the link that carries it.
  const uint32_t attributes = s.attributes(e);
  // A file's numbers come from its shared object; a folder reports size and allocated 0, since
  // folder sizes live in the aggregates.
  if (!b.is_dir) return {o.size, o.allocated, o.mtime, attributes, o.file_id};
  EntryMetadata m{0, 0, o.mtime, attributes, o.file_id};
  const auto it = l.meta_overrides.find(e);
  // An override replaces only mtime and attributes; file_id stays the snapshot's.
  if (it != l.meta_overrides.end()) {
    m.mtime = it->second.mtime;
    m.attributes = it->second.attributes;
  }
  return m;
}

FolderAggregate folder_aggregate(const Snapshot& s, const Layer& l, EntryId e) {
  FolderAggregate sum{};
  // Base folders start from the snapshot's aggregate; base files and all layer entries start from
  // zero, so a layer folder's total is its delta alone.
  if (!is_layer_entry(e)) {
    const SnapshotEntry& b = base_of(s, e);
    if (b.is_dir) sum = s.aggs[to_index(b.aggregate)];
  } else {
    // Bounds check only.
    added_of(l, e);
  }
  const auto it = l.size_deltas.find(e);
  if (it == l.size_deltas.end()) return sum;
  uint64_t* a = &sum.size;
  const uint64_t* d = &it->second.size;
  for (size_t i = 0; i < aggregate_fields; ++i) {
    const int64_t v = static_cast<int64_t>(a[i] + d[i]);  // the i64 sum, wrapped back
    // A total whose deltas overshoot is read as 0: 3 base files with a delta of -5 gives -2, shown
    // as 0.
    a[i] = v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return sum;
}

std::string_view entry_name(const Snapshot& s, const Layer& l, EntryId e) {
  if (is_layer_entry(e)) {
    const AddedEntry& a = added_of(l, e);
    return std::string_view(l.display_names).substr(a.name_offset, a.name_len);
  }
  base_of(s, e);
  return s.name(e);
}

std::string_view entry_normalized_name(const Snapshot& s, const Layer& l, EntryId e) {
  if (is_layer_entry(e)) {
    const AddedEntry& a = added_of(l, e);
    return std::string_view(l.normalized_names).substr(a.key_offset, a.key_len);
  }
  base_of(s, e);
  return s.key(e);
}

std::string_view entry_disk_name(const Snapshot& s, const Layer& l, EntryId e) {
  if (!is_layer_entry(e)) {
    const SnapshotEntry& b = base_of(s, e);
    // Only a lossy name keeps separate disk bytes; otherwise the stored name is the disk name.
    return (b.flags & entry_lossy_name) ? s.disk_name(e) : s.name(e);
  }
  const AddedEntry& a = added_of(l, e);
  if (a.flags & entry_lossy_name) {
    // Binary search over raw_refs, which add_entry appends as entries are created.
    const auto it = std::lower_bound(l.raw_refs.begin(), l.raw_refs.end(), e,
                                     [](const RawNameRef& r, EntryId id) {
                                       return to_index(r.entry) < to_index(id);
                                     });
    if (it != l.raw_refs.end() && it->entry == e) {
      return std::string_view(l.raw_names).substr(it->offset, it->len);
    }
  }
  // Also reached when a lossy layer name had no raw bytes stored.
  return std::string_view(l.display_names).substr(a.name_offset, a.name_len);
}

std::vector<EntryId> list_children(const Snapshot& s, const Layer& l, EntryId folder) {
  std::vector<EntryId> out;
  for_each_child(s, l, folder, [&](EntryId c) {
    out.push_back(c);
    return true;
  });
  return out;
}

// Empty components are skipped, so an empty path yields the root and doubled or trailing
// separators are harmless. Each step prefers a child whose disk name matches exactly, else the
// first child whose normalised name equals the component's.
std::optional<EntryId> lookup_path(const Snapshot& s, const Layer& l, std::string_view path,
                                   PathStyle style) {
  EntryId at = root_entry;
  std::string want;  // the component's normalised name, built only when needed
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = pos;
    while (end < path.size() && !is_separator(path[end], style)) ++end;
    const std::string_view component = path.substr(pos, end - pos);
    // May step past the end after the last component; the loop test then ends the walk.
    pos = end + 1;
    if (component.empty()) continue;
    // Checked before each non-empty component, so "file/x" fails instead of searching a file.
    if (!entry_is_dir(s, l, at)) return std::nullopt;

    std::optional<EntryId> exact, folded;
    bool normalised = false;
    for_each_child(s, l, at, [&](EntryId c) {
      if (entry_disk_name(s, l, c) == component) {
        exact = c;
        // An exact match ends the scan; a folded one does not, since an exact match may follow,
        // and only the first folded match is kept.
        return false;
      }
      if (!folded) {
        // The component is normalised at most once, and only when some child fails the exact test.
        if (!normalised) {
          want.clear();
          normalize_name(component, want);
          normalised = true;
        }
        if (entry_normalized_name(s, l, c) == want) folded = c;
      }
      return true;
    });
    if (exact) {
      at = *exact;
    } else if (folded) {
      at = *folded;
    } else {
      return std::nullopt;
    }
  }
  return at;
}

namespace {

template <class NameOf>
std::string join_names(const Snapshot& s, const Layer& l, EntryId e, char separator,
                       NameOf&& name_of) {
  std::vector<std::string_view> names;
  size_t bytes = 0;
  // Names are gathered from the entry up to, but not including, the root (the entry without a
  // parent), then joined in reverse. Example: root/a/b gives [b, a] and "a/b"; the root itself
  // gives "".
  for (EntryId at = e; entry_parent(s, l, at) != no_entry; at = entry_parent(s, l, at)) {
    names.push_back(name_of(at));
    // The +1 per name reserves room for the separators.
    bytes += names.back().size() + 1;
  }
  std::string out;
  out.reserve(bytes);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) out.push_back(separator);
    out.append(*it);
  }
  return out;
}

}  // namespace

std::string entry_rel_path(const Snapshot& s, const Layer& l, EntryId e, PathStyle style) {
  // Display names, joined with the style's separator.
  return join_names(s, l, e, joining_separator(style),
                    [&](EntryId at) { return entry_name(s, l, at); });
}

std::string entry_disk_rel_path(const Snapshot& s, const Layer& l, EntryId e) {
  // Disk names, always joined with '/'.
  return join_names(s, l, e, '/', [&](EntryId at) { return entry_disk_name(s, l, at); });
}

uint64_t entry_birth_time(const Layer& l, EntryId e) {
  // Base entries never have a birth time here; layer entries have one only where add_entry
  // recorded a nonzero one, so 0 means none.
  if (!is_layer_entry(e)) return 0;
  const auto it = l.births.find(e);
  return it == l.births.end() ? 0 : it->second;
}

FolderAggregate entry_contribution(const Snapshot& s, const Layer& l, EntryId e) {
  // A folder contributes its whole corrected aggregate plus one for itself in dirs.
  if (entry_is_dir(s, l, e)) {
    FolderAggregate c = folder_aggregate(s, l, e);
    c.dirs += 1;
    return c;
  }
  const EntryMetadata m = entry_metadata(s, l, e);
  return file_contribution(m.size, m.allocated);
}

// Shallower first, ties by id index; each call walks both parent chains.
bool depth_order(const Snapshot& s, const Layer& l, EntryId a, EntryId b) {
  const uint32_t da = ancestor_count(s, l, a), db = ancestor_count(s, l, b);
  if (da != db) return da < db;
  return to_index(a) < to_index(b);
}

void add_totals(Layer& l, const Snapshot& s, EntryId e, const FolderAggregate& delta, int sign) {
  // Walks from `e` itself up through the root; a missing delta entry is created at zero first.
  for (EntryId at = e; at != no_entry; at = entry_parent(s, l, at)) {
    add_scaled(l.size_deltas[at], delta, sign);
  }
}

void remove_subtree(Layer& l, const Snapshot& s, EntryId e, EditTally& tally) {
  if (is_layer_entry(e) && !added_of(l, e).alive) return;  // already gone with its subtree
  // A removed base entry was subtracted when it was removed; only the layer
  // children still hanging below it are left to visit.
  const EntryId parent = entry_parent(s, l, e);
  // Done before marking, while the entry's contribution can still be read, and only once: an entry
  // already removed was subtracted then.
  if (parent != no_entry && is_present(s, l, e)) {
    add_totals(l, s, parent, entry_contribution(s, l, e), -1);
  }

  // Layer entries are killed one by one and their layer children pushed; a base entry marks its
  // whole preorder range [rank, subtree_end) in one pass.
  std::vector<EntryId> stack{e};
  auto push_layer_children = [&](EntryId folder) {
    const auto it = l.children.find(folder);
    if (it == l.children.end()) return;
    for (uint32_t index : it->second) stack.push_back(layer_entry(index));
  };
  while (!stack.empty()) {
    const EntryId at = stack.back();
    stack.pop_back();
    if (is_layer_entry(at)) {
      AddedEntry& a = added_of(l, at);
      if (!a.alive) continue;
      a.alive = 0;
      --l.live_added;
      ++tally.removed_nodes;
      // A dying layer folder leaves the unreadable tallies it joined in add_entry.
      if (a.is_dir) count_unreadable(l, a.flags, -1);
      if (!a.is_dir && a.file_id != 0) tally.removed_file_ids.push_back(a.file_id);
      push_layer_children(at);
      continue;
    }
    const uint32_t b = to_index(at);
    base_of(s, at);
    // Entries the walk never reached have no range but themselves.
    const bool walked = b == 0 || s.rank[b] != 0;
    const uint32_t from = walked ? s.rank[b] : 0;
    const uint32_t to = walked ? s.subtree_end[b] : 0;
    auto mark = [&](EntryId x) {
      const uint32_t i = to_index(x);
      const bool was_removed = l.is_removed(x);
      if (!was_removed) {
        l.removed[i >> 6] |= uint64_t{1} << (i & 63);
        ++l.dead_count;
        ++tally.removed_nodes;
        if (!s.entries[i].is_dir) {
          const FileObject& o = s.object_of(x);
          // A base file's id is reported only when other links to it may remain: the object has
          // more than one link, or the layer holds links to that id.
          if (o.file_id != 0 && (o.links > 1 || l.links.contains(o.file_id))) {
            tally.removed_file_ids.push_back(o.file_id);
          }
        }
      }
      // Visited even when already removed, since layer entries can still hang below a removed base
      // folder.
      if (s.entries[i].is_dir) {
        push_layer_children(x);
        const auto it = l.meta_overrides.find(x);
        if (it != l.meta_overrides.end()) {
          // Only a present folder holds an override: it counts as its
          // override says.
          count_unreadable(l, it->second.flags, -1);
          l.meta_overrides.erase(it);
        } else if (!was_removed) {
          count_unreadable(l, s.entries[i].flags, -1);
        }
      }
    };
    if (walked) {
      for (uint32_t pos = from; pos < to; ++pos) mark(s.preorder[pos]);
    } else {
      mark(at);
    }
  }
}

// Appends the entry and files it under its parent, but leaves the totals to roll_up_added. Throws
// once the index reaches layer_id_bit or a name buffer passes 32-bit offsets.
EntryId add_entry(Layer& l, EntryId parent, const NewEntry& entry, bool link_candidate,
                  EditTally& tally) {
  const uint32_t index = static_cast<uint32_t>(l.added.size());
  if (index >= layer_id_bit) throw std::logic_error("layer entry ids used up");
  AddedEntry a;
  a.size = entry.size;
  a.allocated = entry.allocated;
  a.mtime = entry.mtime;
  a.file_id = entry.file_id;
  a.parent = parent;
  a.name_offset = static_cast<uint32_t>(l.display_names.size());
  a.name_len = static_cast<uint32_t>(entry.name.size());
  l.display_names.append(entry.name);
  a.key_offset = static_cast<uint32_t>(l.normalized_names.size());
  normalize_name(entry.name, l.normalized_names);
  a.key_len = static_cast<uint32_t>(l.normalized_names.size() - a.key_offset);
  if (l.display_names.size() > UINT32_MAX || l.normalized_names.size() > UINT32_MAX) {
    throw std::logic_error("layer name buffer past 4 GiB");
  }
  // Raw bytes are kept only for a lossy name that has them; entry_disk_name falls back to the
  // display name otherwise.
  if ((entry.flags & entry_lossy_name) && !entry.raw_name.empty()) {
    l.raw_refs.push_back({layer_entry(index), static_cast<uint32_t>(l.raw_names.size()),
                          static_cast<uint32_t>(entry.raw_name.size())});
    l.raw_names.append(entry.raw_name);
    if (l.raw_names.size() > UINT32_MAX) throw std::logic_error("layer name buffer past 4 GiB");
  }
  a.attributes = entry.attributes;
  a.flags = entry.flags;
  a.is_dir = entry.is_dir ? 1 : 0;
  // The tallies count a layer folder from its creation; remove_subtree and set_read_bits undo or
  // move this.
  if (a.is_dir) count_unreadable(l, a.flags, +1);
  a.alive = 1;
  l.added.push_back(a);
  l.children[parent].push_back(index);
  ++l.live_added;
  ++tally.added_nodes;
  if (entry.is_dir && entry.birth_time != 0) l.births[layer_entry(index)] = entry.birth_time;
  if (!entry.is_dir && entry.file_id != 0) {
    // Every layer file with a nonzero file id is listed under that id; only those the caller marks
    // are reported as link candidates.
    l.links[entry.file_id].push_back(index);
    if (link_candidate) tally.link_candidates.push_back(index);
  }
  return layer_entry(index);
}

void roll_up_added(Layer& l, const Snapshot& s, uint32_t first, EntryId root, EntryId above) {
  // Walks the block added since `first` from the highest index down, so each child's totals reach
  // its parent's delta before the parent is visited; this relies on children being added after
  // their parents.
  for (uint32_t i = static_cast<uint32_t>(l.added.size()); i-- > first;) {
    const EntryId id = layer_entry(i);
    const AddedEntry a = l.added[i];
    FolderAggregate c{};
    if (a.is_dir) {
      // A folder's own unreadable state lands in its own delta, so the block's root counts too.
      if (a.flags & (entry_read_denied | entry_read_failed)) l.size_deltas[id].unreadable_dirs += 1;
      // The root is not summed into its parent here; its whole contribution goes up once through
      // add_totals below. Example: root R then file f of size 10 gives R a delta of files 1, size
      // 10; R then adds that plus dirs 1 from `above` up to the volume root.
      if (id == root) continue;
      const auto it = l.size_deltas.find(id);
      if (it != l.size_deltas.end()) c = it->second;
      c.dirs += 1;
    } else {
      if (id == root) continue;
      c = file_contribution(a.size, a.allocated);
    }
    add_scaled(l.size_deltas[a.parent], c, +1);
  }
  add_totals(l, s, above, entry_contribution(s, l, root), +1);
}

void set_meta_override(Layer& l, const Snapshot& s, EntryId base_folder, const MetaOverride& meta) {
  // Only base ids the layer was built for can take an override.
  if (is_layer_entry(base_folder) || to_index(base_folder) >= l.base_entries()) {
    bad_entry(base_folder);
  }
  // entry_flags reads any existing override, so replacing one moves the count rather than adding
  // to it.
  count_unreadable(l, entry_flags(s, l, base_folder), -1);
  count_unreadable(l, meta.flags, +1);
  l.meta_overrides[base_folder] = meta;
}

void set_read_bits(Layer& l, const Snapshot& s, EntryId folder, uint8_t bits) {
  // Only the read bits are kept; entry_flags adds the name-derived bits of a base folder back.
  bits &= read_bits;
  if (is_layer_entry(folder)) {
    AddedEntry& a = added_of(l, folder);
    count_unreadable(l, a.flags, -1);
    count_unreadable(l, bits, +1);
    a.flags = static_cast<uint8_t>((a.flags & ~read_bits) | bits);
    return;
  }
  const EntryMetadata m = entry_metadata(s, l, folder);
  // A base folder keeps its current mtime and attributes and changes only its read bits.
  set_meta_override(l, s, folder, MetaOverride{m.mtime, m.attributes, bits});
}

UnreadableFolders unreadable_folders(const Snapshot& s, const Layer& l) noexcept {
  // Each correction is never below minus the snapshot's count; the clamp
  // only keeps a fault from reading as billions.
  auto corrected = [](uint64_t base, int64_t change) -> uint64_t {
    const int64_t n = static_cast<int64_t>(base) + change;
    return n > 0 ? static_cast<uint64_t>(n) : 0;
  };
  return {corrected(s.denied_dirs, l.denied_dirs_change), corrected(s.error_dirs, l.error_dirs_change)};
}

}  // namespace vorna::engine
