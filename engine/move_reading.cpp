#include "engine/move_reading.h"

namespace vorna::engine {

using platform::WatchKind;
using platform::WatchRecord;

namespace {

// The moved_to paired with the moved_from at records[from], when it comes next.
bool paired(std::span<const WatchRecord> records, size_t from) {
  return from + 1 < records.size() && records[from].kind == WatchKind::moved_from &&
         records[from + 1].kind == WatchKind::moved_to && records[from + 1].cookie == records[from].cookie &&
         !records[from].name.empty() && !records[from + 1].name.empty();
}

// Past the moved_self records that follow records[at].
size_t past_selves(std::span<const WatchRecord> records, size_t at) {
  size_t next = at + 1;
  while (next < records.size() && records[next].kind == WatchKind::moved_self) ++next;
  return next;
}

// Whether the record changes the names held by the folder watched as
// `wd`: only a change made holding that folder's lock can.
bool changes_names_in(const WatchRecord& r, int32_t wd) {
  if (r.wd != wd) return false;
  switch (r.kind) {
    case WatchKind::created:
    case WatchKind::deleted:
    case WatchKind::moved_from:
    case WatchKind::moved_to:
      return true;
    default:
      return false;
  }
}

}  // namespace

size_t paired_to(std::span<const WatchRecord> records, size_t from) {
  for (size_t i = from + 1; i < records.size(); ++i) {
    if (records[i].kind == WatchKind::moved_from) break;
    if (records[i].kind == WatchKind::moved_to && records[i].cookie == records[from].cookie) return i;
  }
  return no_record;
}

size_t own_record(std::span<const WatchRecord> records, size_t from, size_t to, int32_t wd) {
  if (wd < 0) return no_record;
  const int32_t left = records[from].wd, arrived = records[to].wd;
  for (size_t i = to + 1; i < records.size(); ++i) {
    const WatchRecord& r = records[i];
    if (r.kind == WatchKind::moved_self && r.wd == wd) return i;
    if (r.kind == WatchKind::overflow || changes_names_in(r, left) || changes_names_in(r, arrived)) break;
  }
  return no_record;
}

std::optional<MovesBetween> moves_between(std::span<const WatchRecord> records, size_t i) {
  if (!paired(records, i)) return std::nullopt;
  MovesBetween m;
  m.first_from = i;
  m.first_to = i + 1;
  const size_t next = past_selves(records, m.first_to);
  if (!paired(records, next)) return std::nullopt;
  const WatchRecord &a = records[m.first_from], &b = records[m.first_to];
  const WatchRecord &c = records[next], &d = records[next + 1];
  if (c.cookie == a.cookie || c.wd != b.wd || c.name != b.name || d.wd != a.wd || d.name != a.name) {
    return std::nullopt;
  }
  m.second_from = next;
  m.second_to = next + 1;
  m.end = past_selves(records, m.second_to);
  return m;
}

MoveReading read_moves(std::span<const WatchRecord> records, MovesBetween& m, int32_t at_a, int32_t at_b) {
  m.first_self = own_record(records, m.first_from, m.first_to, at_a);
  m.second_self = no_record;
  if (m.first_self != no_record) {
    // The folder from a moved to b: back again when it reports the second
    // move too; else whatever was at b came to a.
    m.second_self = own_record(records, m.second_from, m.second_to, at_a);
    if (m.second_self != no_record) return MoveReading::two_moves;
    m.second_self = own_record(records, m.second_from, m.second_to, at_b);
    return MoveReading::exchange;
  }
  // The folder at b reports leaving it after something arrived there: it
  // was not replaced, so the two traded names.
  m.second_self = own_record(records, m.second_from, m.second_to, at_b);
  return m.second_self != no_record ? MoveReading::exchange : MoveReading::undecided;
}

}  // namespace vorna::engine
