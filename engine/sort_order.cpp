// The cached sort orders of a snapshot (declared in engine/snapshot.h).
#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>

#include "engine/parallel.h"
#include "engine/snapshot.h"
#include "engine/snapshot_caches.h"

namespace vorna::engine {
namespace {

size_t slot_of(SortKey key, bool descending) noexcept {
  return static_cast<size_t>(key) * 2 + (descending ? 1 : 0);
}

// What every comparison falls back on: the walk position, then (for
// entries the walk never reached, which all have rank 0) the entry id.
struct Tie {
  uint32_t rank;
  uint32_t entry;
  friend bool operator<(Tie a, Tie b) noexcept {
    return a.rank != b.rank ? a.rank < b.rank : a.entry < b.entry;
  }
};

// One element of a Size or Mtime sort: the value already turned so that
// ascending order is wanted (bit-inverted for descending), then the tie.
struct ValueItem {
  uint64_t value;
  Tie tie;
};
static_assert(sizeof(ValueItem) == 16);

// One element of a Name sort: the key's first eight bytes (big-endian,
// zero-padded; bit-inverted for descending) decide most comparisons without
// touching the key table.
struct NameItem {
  uint64_t prefix;
  Tie tie;
};
static_assert(sizeof(NameItem) == 16);

uint64_t key_prefix(std::string_view key) noexcept {
  unsigned char b[8] = {};
  std::memcpy(b, key.data(), std::min<size_t>(8, key.size()));
  uint64_t v;
  std::memcpy(&v, b, 8);
  return std::byteswap(v);  // x86-64 is little-endian
}

Tie tie_of(const Snapshot& s, uint32_t e) noexcept { return {s.rank[e], e}; }

// Known (flag clear) before unknown in both directions; a known value.
struct FlaggedValue {
  bool unknown;
  uint64_t value;
};

FlaggedValue size_key(const Snapshot& s, uint32_t e) noexcept {
  const SnapshotEntry& r = s.entries[e];
  if (!r.is_dir) {
    const uint64_t size = s.objects[to_index(r.object)].size;
    return size == unknown_u64 ? FlaggedValue{true, 0} : FlaggedValue{false, size};
  }
  const FolderAggregate& a = s.aggs[to_index(r.aggregate)];
  if (a.files > 0) {
    return a.size_unknown_files == a.files ? FlaggedValue{true, 0} : FlaggedValue{false, a.size};
  }
  const bool unreadable = (r.flags & (entry_read_denied | entry_read_failed)) != 0;
  return unreadable && a.size == 0 ? FlaggedValue{true, 0} : FlaggedValue{false, a.size};
}

FlaggedValue mtime_key(const Snapshot& s, uint32_t e) noexcept {
  const uint64_t t = s.objects[to_index(s.entries[e].object)].mtime;
  return t == 0 || t == unknown_u64 ? FlaggedValue{true, 0} : FlaggedValue{false, t};
}

// Path: the walk itself. Ascending: unreached entries (rank 0) by id, then
// the walk from position 1; descending: the walk backwards, then the
// unreached entries by id. Same as sorting by (rank, id), without a sort.
SortOrder path_order(const Snapshot& s, bool descending) {
  const uint32_t n = s.entry_count();
  SortOrder unreached;
  for (uint32_t e = 1; e < n; ++e) {
    if (s.rank[e] == 0) unreached.push_back(EntryId{e});
  }
  SortOrder order;
  order.reserve(n > 0 ? n - 1 : 0);
  if (!descending) {
    order.insert(order.end(), unreached.begin(), unreached.end());
    order.insert(order.end(), s.preorder.begin() + (s.preorder.empty() ? 0 : 1), s.preorder.end());
  } else {
    for (size_t pos = s.preorder.size(); pos > 1; --pos) order.push_back(s.preorder[pos - 1]);
    order.insert(order.end(), unreached.begin(), unreached.end());
  }
  return order;
}

// Size and Mtime: known entries sorted by (turned value, tie), then the
// unknown ones by tie alone.
template <class KeyFn>
SortOrder value_order(const Snapshot& s, bool descending, KeyFn key_fn) {
  const uint32_t n = s.entry_count();
  std::vector<ValueItem> known, unknown;
  known.reserve(n > 0 ? n - 1 : 0);
  for (uint32_t e = 1; e < n; ++e) {
    const FlaggedValue k = key_fn(s, e);
    if (k.unknown) {
      unknown.push_back({0, tie_of(s, e)});
    } else {
      known.push_back({descending ? ~k.value : k.value, tie_of(s, e)});
    }
  }
  auto less = [](const ValueItem& a, const ValueItem& b) {
    return a.value != b.value ? a.value < b.value : a.tie < b.tie;
  };
  par::sort(known.begin(), known.end(), less);
  par::sort(unknown.begin(), unknown.end(), less);
  SortOrder order;
  order.reserve(known.size() + unknown.size());
  for (const ValueItem& i : known) order.push_back(EntryId{i.tie.entry});
  for (const ValueItem& i : unknown) order.push_back(EntryId{i.tie.entry});
  return order;
}

SortOrder name_order(const Snapshot& s, bool descending) {
  const uint32_t n = s.entry_count();
  std::vector<NameItem> items(n > 0 ? n - 1 : 0);
  par::for_each_range(1, std::max<uint32_t>(n, 1), 4096, [&](size_t lo, size_t hi) {
    for (auto e = static_cast<uint32_t>(lo); e < hi; ++e) {
      const uint64_t p = key_prefix(s.keys.key(e));
      items[e - 1] = {descending ? ~p : p, tie_of(s, e)};
    }
  });
  const KeyTable& keys = s.keys;
  par::sort(items.begin(), items.end(), [&](const NameItem& a, const NameItem& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = keys.key(a.tie.entry).compare(keys.key(b.tie.entry));
    if (c != 0) return descending ? c > 0 : c < 0;
    return a.tie < b.tie;
  });
  SortOrder order(items.size());
  for (size_t i = 0; i < items.size(); ++i) order[i] = EntryId{items[i].tie.entry};
  return order;
}

SortOrder compute_order(const Snapshot& s, SortKey key, bool descending) {
  switch (key) {
    case SortKey::Name:
      return name_order(s, descending);
    case SortKey::Path:
      return path_order(s, descending);
    case SortKey::Size:
      return value_order(s, descending, size_key);
    case SortKey::Mtime:
      return value_order(s, descending, mtime_key);
  }
  throw std::logic_error("sort_order: unknown sort key");
}

}  // namespace

std::shared_ptr<const SortOrder> cached_sort_order(const Snapshot& s, SortKey key,
                                                   bool descending) {
  SnapshotCaches& c = *s.caches_;
  std::lock_guard lock(c.perms_mu);
  return c.perms[slot_of(key, descending)];
}

std::shared_ptr<const SortOrder> sort_order(const Snapshot& s, SortKey key, bool descending) {
  if (auto cached = cached_sort_order(s, key, descending)) return cached;
  auto order = std::make_shared<const SortOrder>(compute_order(s, key, descending));
  SnapshotCaches& c = *s.caches_;
  std::lock_guard lock(c.perms_mu);
  c.perms[slot_of(key, descending)] = order;
  return order;
}

}  // namespace vorna::engine
