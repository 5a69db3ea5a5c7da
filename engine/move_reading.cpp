#include "engine/move_reading.h"

namespace vorna::engine {

using platform::WatchKind;
using platform::WatchRecord;

namespace {

bool is_move(const WatchRecord& r) { return r.kind == WatchKind::moved_from || r.kind == WatchKind::moved_to; }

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

}  // namespace

size_t mover_record(std::span<const WatchRecord> records, size_t to) {
  for (size_t i = to + 1; i < records.size(); ++i) {
    if (records[i].kind == WatchKind::moved_self) return i;
    if (is_move(records[i])) break;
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
  if (next > m.first_to + 1) m.first_self = m.first_to + 1;
  m.second_from = next;
  m.second_to = next + 1;
  m.end = past_selves(records, m.second_to);
  if (m.end > m.second_to + 1) m.second_self = m.second_to + 1;
  return m;
}

MoveReading read_moves(std::span<const WatchRecord> records, const MovesBetween& m) {
  const bool first = m.first_self != no_record, second = m.second_self != no_record;
  if (!first && !second) return MoveReading::undecided;
  if (first && second && records[m.first_self].wd == records[m.second_self].wd) return MoveReading::two_moves;
  return MoveReading::exchange;
}

}  // namespace vorna::engine
