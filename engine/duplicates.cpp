#include "engine/duplicates.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>


#include "engine/parallel.h"
#include "platform/heap.h"

namespace vorna::engine {
namespace {

// Below this many list positions over all volumes the pass runs on the
// calling thread; above it the name order is cut into this many ranges per
// pool thread, so that a slow range does not hold up the rest.
constexpr size_t duplicates_parallel_from = 1 << 17;
constexpr size_t duplicates_ranges_per_thread = 4;
// How far ahead in the name order the walk asks for the entry records (and,
// half as far ahead, for the objects and key bytes they point at). The
// order visits entries at random, so each one costs a few cache misses;
// asked for early, they overlap instead of following one another.
constexpr size_t prefetch_distance = 16;

// A list of one volume in name order: its snapshot's name order (removed
// entries still in it) or its layer order, with the range [pos, end) still
// to walk.
struct NameList {
  const QueryView* view;
  const VolumeCursor* cursor;
  bool layer;
  size_t pos = 0, end = 0;

  [[nodiscard]] size_t size() const {
    return layer ? cursor->layer_order().size() : cursor->base_order().size();
  }
  [[nodiscard]] std::string_view name_at(size_t p) const {
    if (layer) {
      const EntryId e = cursor->layer_order()[p];
      return entry_normalized_name(cursor->snapshot(), cursor->layer(), e);
    }
    return cursor->snapshot().key(cursor->base_order()[p]);
  }
  // The first position in [from, to) whose name is not before `name`.
  [[nodiscard]] size_t lower_bound(size_t from, size_t to, std::string_view name) const {
    while (from < to) {
      const size_t mid = from + (to - from) / 2;
      if (name_at(mid) < name) {
        from = mid + 1;
      } else {
        to = mid;
      }
    }
    return from;
  }
};

// A file of known size offered by one list, with what the merge compares.
struct Head {
  std::string_view name;
  uint64_t size = 0;
  uint32_t global_id = 0;
  EntryId entry = root_entry;
};

// Walks one NameList, yielding its files of known size in order.
class FileWalk {
 public:
  explicit FileWalk(const NameList& list) : list_(list) {}

  // The next file of the list, or none at its end.
  [[nodiscard]] std::optional<Head> next() { return list_.layer ? next_layer() : next_base(); }

  [[nodiscard]] uint32_t volume() const noexcept { return list_.cursor->volume(); }
  // The path key of an entry of this walk's volume.
  [[nodiscard]] uint64_t path_key(EntryId e) const noexcept { return list_.cursor->path_key(e); }

 private:
  std::optional<Head> next_base() {
    const VolumeCursor& c = *list_.cursor;
    const Snapshot& s = c.snapshot();
    const Layer& l = c.layer();
    const EntryId* order = c.base_order().data();
    const bool any_removed = l.dead_count > 0;
    const uint32_t shift = list_.view->starts[c.volume()] - 1;
    while (list_.pos < list_.end) {
      const size_t p = list_.pos++;
      if (p + prefetch_distance < list_.end) {
        const uint32_t ahead = to_index(order[p + prefetch_distance]);
        __builtin_prefetch(&s.entries[ahead]);
        __builtin_prefetch(&s.keys.key_offsets[ahead]);
      }
      if (p + prefetch_distance / 2 < list_.end) {
        const uint32_t ahead = to_index(order[p + prefetch_distance / 2]);
        __builtin_prefetch(&s.objects[to_index(s.entries[ahead].object)]);
        __builtin_prefetch(s.keys.bytes.data() + s.keys.key_offsets[ahead]);
      }
      const EntryId e = order[p];
      const uint32_t b = to_index(e);
      const SnapshotEntry& r = s.entries[b];
      if (r.is_dir) continue;
      // A base file's size and name are the snapshot's: the layer never
      // changes a base file in place, it removes it.
      const uint64_t size = s.objects[to_index(r.object)].size;
      if (size == unknown_u64) continue;
      if (any_removed && l.is_removed(e)) continue;
      return Head{s.key(e), size, shift + b, e};
    }
    return std::nullopt;
  }

  std::optional<Head> next_layer() {
    const VolumeCursor& c = *list_.cursor;
    const Snapshot& s = c.snapshot();
    const Layer& l = c.layer();
    while (list_.pos < list_.end) {
      const EntryId e = c.layer_order()[list_.pos++];
      if (entry_is_dir(s, l, e)) continue;
      const EntrySize size = entry_size(s, l, e);
      if (size.state != SizeState::known) continue;
      return Head{entry_normalized_name(s, l, e), size.size, list_.view->global_id(c.volume(), e), e};
    }
    return std::nullopt;
  }

  NameList list_;
};

// What the pass over one snapshot's name order reads of each entry, laid
// out by entry id in one sequential pass beforehand: a hash of the key and
// the size, so that the ordered pass reads one record per entry instead of
// the entry, its object and its key, each a cache miss of its own.
struct FileRecord {
  uint64_t size;  // unknown_u64: no file of known size (a folder, unknown, removed)
  uint64_t name_hash;
};
static_assert(sizeof(FileRecord) == 16);

uint64_t hash_name(std::string_view name) noexcept {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ name.size();
  size_t i = 0;
  for (; i + 8 <= name.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, name.data() + i, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, name.data() + i, name.size() - i);
  h = (h ^ tail) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

std::vector<FileRecord> file_records(const Snapshot& s, const Layer& l) {
  std::vector<FileRecord> records;
  platform::reserve_with_huge_pages(records, s.entry_count());
  records.resize(s.entry_count());
  par::for_each_range(0, s.entry_count(), 1 << 14, [&](size_t lo, size_t hi) {
    for (auto b = static_cast<uint32_t>(lo); b < hi; ++b) {
      const SnapshotEntry& e = s.entries[b];
      const uint64_t size = e.is_dir || l.is_removed(EntryId{b}) ? unknown_u64 : s.objects[to_index(e.object)].size;
      records[b] = {size, size == unknown_u64 ? 0 : hash_name(s.key(EntryId{b}))};
    }
  });
  return records;
}

// Groups the files of one range of a snapshot's name order, the only list
// with entries in that range. Files of one name are found by their hashes
// and confirmed by their keys only when they form a group; a run whose
// names turn out to differ (a hash collision) is split by its keys.
DuplicateGroups group_base_range(const NameList& list, const std::vector<FileRecord>& records) {
  const VolumeCursor& c = *list.cursor;
  const Snapshot& s = c.snapshot();
  const EntryId* order = c.base_order().data();
  const uint32_t shift = list.view->starts[c.volume()] - 1;
  DuplicateGrouper grouper;
  struct Member {
    uint64_t size;
    EntryId entry;
    uint32_t arrival;  // place in the run: keeps equal sizes in name order
  };
  std::vector<Member> run;  // the current run, in name order
  DuplicateGroups groups;
  // Runs of one size within the size-sorted run: [first, end) of `run`.
  std::vector<std::pair<size_t, size_t>> sizes;
  auto close_run = [&] {
    if (run.size() < 2) return run.clear();
    std::sort(run.begin(), run.end(), [](const Member& a, const Member& b) {
      return a.size != b.size ? a.size < b.size : a.arrival < b.arrival;
    });
    sizes.clear();
    const std::string_view name = s.key(run.front().entry);
    bool one_name = true;
    for (size_t i = 0; i < run.size();) {
      size_t j = i + 1;
      while (j < run.size() && run[j].size == run[i].size) ++j;
      if (j - i >= 2) {
        sizes.emplace_back(i, j);
        for (size_t k = i; k < j && one_name; ++k) one_name = s.key(run[k].entry) == name;
      }
      i = j;
    }
    if (!one_name) {
      std::sort(run.begin(), run.end(), [](const Member& a, const Member& b) { return a.arrival < b.arrival; });
      for (const Member& m : run) grouper.add(s.key(m.entry), m.size, shift + to_index(m.entry));
      DuplicateGroups split = grouper.finish();
      std::move(split.begin(), split.end(), std::back_inserter(groups));
    } else {
      for (const auto& [i, j] : sizes) {
        DuplicateGroup& g = groups.emplace_back();
        g.group_key = duplicate_group_key(run[i].size, name);
        g.members.reserve(j - i);
        for (size_t k = i; k < j; ++k) g.members.push_back(shift + to_index(run[k].entry));
      }
    }
    run.clear();
  };
  uint64_t run_hash = 0;
  for (size_t p = list.pos; p < list.end; ++p) {
    if (p + prefetch_distance < list.end) __builtin_prefetch(&records[to_index(order[p + prefetch_distance])]);
    const EntryId e = order[p];
    const FileRecord& r = records[to_index(e)];
    if (r.size == unknown_u64) continue;
    if (run.empty() || r.name_hash != run_hash) {
      close_run();
      run_hash = r.name_hash;
    }
    run.push_back({r.size, e, static_cast<uint32_t>(run.size())});
  }
  close_run();
  return groups;
}

// Groups the files of the lists' ranges, merged by name, then volume, then
// path key: the merge order of (Name, ascending).
DuplicateGroups group_ranges(const std::vector<NameList>& lists) {
  DuplicateGrouper grouper;
  std::vector<FileWalk> walks;
  std::vector<std::optional<Head>> heads;
  for (const NameList& list : lists) {
    if (list.pos == list.end) continue;
    FileWalk& w = walks.emplace_back(list);
    heads.push_back(w.next());
  }
  if (walks.size() == 1) {
    for (auto h = std::move(heads[0]); h; h = walks[0].next()) grouper.add(h->name, h->size, h->global_id);
    return grouper.finish();
  }
  // Lists come in volume order, the base list of a volume before its layer
  // list; only two lists of one volume need path keys to break a tie.
  auto before = [&](size_t a, size_t b) {
    const Head& x = *heads[a];
    const Head& y = *heads[b];
    if (const int c = x.name.compare(y.name); c != 0) return c < 0;
    if (walks[a].volume() != walks[b].volume()) return walks[a].volume() < walks[b].volume();
    return walks[a].path_key(x.entry) < walks[b].path_key(y.entry);
  };
  while (true) {
    std::optional<size_t> best;
    for (size_t i = 0; i < walks.size(); ++i) {
      if (heads[i] && (!best || before(i, *best))) best = i;
    }
    if (!best) break;
    const Head& h = *heads[*best];
    grouper.add(h.name, h.size, h.global_id);
    heads[*best] = walks[*best].next();
  }
  return grouper.finish();
}

}  // namespace

DuplicateGroups find_duplicates(const QueryView& view) {
  std::vector<VolumeCursor> cursors;
  cursors.reserve(view.volume_count());
  for (uint32_t v = 0; v < view.volume_count(); ++v) cursors.emplace_back(view, v, SortKey::Name, false);
  std::vector<NameList> lists;
  size_t positions = 0;
  const NameList* largest = nullptr;
  for (const VolumeCursor& c : cursors) {
    for (bool layer : {false, true}) {
      NameList& list = lists.emplace_back(NameList{&view, &c, layer});
      list.end = list.size();
      positions += list.end;
    }
  }
  for (const NameList& list : lists) {
    if (!largest || list.end > largest->end) largest = &list;
  }
  const size_t threads = par::concurrency();
  // One snapshot and nothing else: the pass over its name order reads the
  // records laid out beforehand.
  std::vector<FileRecord> records;
  const bool one_list = largest != nullptr && largest->end == positions && !largest->layer;
  if (one_list) records = file_records(largest->cursor->snapshot(), largest->cursor->layer());
  auto group = [&](const std::vector<NameList>& range) {
    if (!one_list) return group_ranges(range);
    for (const NameList& list : range) {
      if (list.pos < list.end) return group_base_range(list, records);
    }
    return DuplicateGroups{};
  };
  if (positions < duplicates_parallel_from || threads == 1) return group(lists);

  // Cut the name order into ranges at names sampled evenly from the longest
  // list. Every list is cut before the first position holding that name
  // or a later one, so all files of one name fall into one range and the
  // ranges' groups, joined in range order, are the groups of one walk.
  const size_t ranges = threads * duplicates_ranges_per_thread;
  std::vector<std::string_view> splits;
  for (size_t r = 1; r < ranges; ++r) splits.push_back(largest->name_at(largest->end * r / ranges));
  std::vector<std::vector<size_t>> cuts(lists.size());  // per list: ranges + 1 positions
  for (size_t i = 0; i < lists.size(); ++i) {
    cuts[i].push_back(0);
    for (std::string_view name : splits) {
      cuts[i].push_back(lists[i].lower_bound(cuts[i].back(), lists[i].end, name));
    }
    cuts[i].push_back(lists[i].end);
  }
  std::vector<DuplicateGroups> parts(ranges);
  par::for_each_index(0, ranges, [&](size_t r) {
    std::vector<NameList> range = lists;
    for (size_t i = 0; i < range.size(); ++i) {
      range[i].pos = cuts[i][r];
      range[i].end = cuts[i][r + 1];
    }
    parts[r] = group(range);
  });
  size_t total = 0;
  for (const DuplicateGroups& p : parts) total += p.size();
  DuplicateGroups groups;
  groups.reserve(total);
  for (DuplicateGroups& p : parts) std::move(p.begin(), p.end(), std::back_inserter(groups));
  return groups;
}

const DuplicateGroups& duplicate_groups(const QueryView& view) {
  return view.duplicate_groups.get_or_compute([&] { return find_duplicates(view); });
}

}  // namespace vorna::engine
