#include "engine/compact.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace vorna::engine {

std::string_view compact_reason_text(CompactReason reason) noexcept {
  switch (reason) {
    case CompactReason::hardlink: return "hardlink";
    case CompactReason::added: return "added";
    case CompactReason::dead: return "dead";
  }
  return "dead";
}

std::optional<CompactReason> compaction_reason(const Snapshot& s, const Layer& l) noexcept {
  if (l.needs_compaction) return CompactReason::hardlink;
  if (l.live_added >= compact_added_at) return CompactReason::added;
  // Every layer entry costs the queries and the next apply's copy, dead or
  // alive: rewriting one file leaves one dead entry per rewrite.
  const uint64_t layer_entries = l.added.size();
  if (layer_entries >= compact_added_at) return CompactReason::dead;
  const uint64_t dead = uint64_t{l.dead_count} + (layer_entries - std::min<uint64_t>(l.live_added, layer_entries));
  const uint64_t base = s.files + s.dirs;
  if (dead > 0 && dead * 100 >= base * compact_dead_percent) return CompactReason::dead;
  return std::nullopt;
}

namespace {

// What a folder's own flag byte says of reading it.
FolderStatus status_of(uint8_t flags) noexcept {
  if (flags & entry_read_denied) return FolderStatus::denied;
  if (flags & entry_read_failed) return FolderStatus::error;
  return FolderStatus::ok;
}

// One child as the collection records it, and its flag byte as the layer
// shows it.
struct ChildRecord {
  CollectedEntry entry;
  uint8_t flags = 0;
};

ChildRecord base_child(const Snapshot& s, const Layer& l, EntryId c) {
  const SnapshotEntry& b = s.entry(c);
  const FileObject& o = s.objects[to_index(b.object)];
  ChildRecord r;
  CollectedEntry& ce = r.entry;
  ce.is_dir = b.is_dir;
  ce.file_id = o.file_id;
  ce.mtime = o.mtime;
  uint32_t attributes = o.attributes;
  r.flags = b.flags;
  if (b.is_dir) {
    if (!l.meta_overrides.empty()) {
      const auto it = l.meta_overrides.find(c);
      if (it != l.meta_overrides.end()) {
        ce.mtime = it->second.mtime;
        attributes = it->second.attributes;
        // What the name says stays the snapshot's; how reading went is the
        // override's.
        r.flags = static_cast<uint8_t>((b.flags & (entry_lossy_name | entry_hidden_name)) |
                                       (it->second.flags & (entry_read_denied | entry_read_failed)));
      }
    }
  } else {
    ce.size = o.size;
    ce.allocated = o.allocated;
  }
  // Hidden-ness is the entry's own (its name's), never the shared object's.
  ce.attributes = (attributes & ~attr_hidden) | ((r.flags & entry_hidden_name) ? attr_hidden : 0);
  return r;
}

ChildRecord layer_child(const Layer& l, EntryId c) {
  const AddedEntry& a = l.added[added_index(c)];
  ChildRecord r;
  CollectedEntry& ce = r.entry;
  ce.is_dir = a.is_dir;
  ce.file_id = a.file_id;
  ce.mtime = a.mtime;
  ce.size = a.size;
  ce.allocated = a.allocated;
  ce.attributes = a.attributes;  // added entries keep hidden-ness here
  r.flags = a.flags;
  return r;
}

}  // namespace

std::optional<CollectedVolume> materialize_volume(const Snapshot& s, const Layer& l,
                                                  const CompactStop& stop) {
  CollectedVolume v;
  v.root = s.root;
  v.lossy_names = s.lossy_names;
  v.skipped = s.skipped;
  v.reparse_kept = s.reparse_kept;
  v.collect_ms = s.collect_ms;
  v.threads = s.threads;
  v.cancelled = s.cancelled;
  v.batches.reserve(uint64_t{s.dirs} + 1);

  struct Pending {
    EntryId entry;
    uint32_t folder_id;
  };
  std::vector<Pending> stack{{root_entry, 0}};
  uint32_t next_folder = 1;
  while (!stack.empty()) {
    if (stop.requested()) return std::nullopt;
    const Pending at = stack.back();
    stack.pop_back();

    FolderBatch batch;
    batch.folder_id = at.folder_id;
    batch.status = status_of(entry_flags(s, l, at.entry));
    if (batch.status == FolderStatus::denied) ++v.denied_dirs;
    if (batch.status == FolderStatus::error) ++v.error_dirs;
    for_each_child(s, l, at.entry, [&](EntryId c) {
      const bool layer = is_layer_entry(c);
      ChildRecord r = layer ? layer_child(l, c) : base_child(s, l, c);
      CollectedEntry& ce = r.entry;
      const std::string_view name = entry_name(s, l, c);
      ce.name_offset = static_cast<uint32_t>(batch.names.size());
      ce.name_len = static_cast<uint32_t>(name.size());
      batch.names.append(name);
      // The lossy bit alone: the denied and failed bits belong to the
      // folder's status, not to its name.
      if (r.flags & entry_lossy_name) {
        ce.lossy_name = 1;
        const std::string_view raw = entry_disk_name(s, l, c);
        batch.raw.push_back({static_cast<uint32_t>(batch.entries.size()),
                             static_cast<uint32_t>(batch.raw_names.size()),
                             static_cast<uint32_t>(raw.size())});
        batch.raw_names.append(raw);
      }
      if (ce.is_dir) {
        ce.folder_id = next_folder++;
        stack.push_back({c, ce.folder_id});
      }
      batch.entries.push_back(ce);
      return true;
    });
    v.batches.push_back(std::move(batch));
  }
  v.folder_count = next_folder;
  return v;
}

}  // namespace vorna::engine
