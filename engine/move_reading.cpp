#include "engine/move_reading.h"

#include <unordered_set>

namespace vorna::engine {

using platform::WatchKind;
using platform::WatchRecord;

namespace {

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

// Whether the record ends the look for the own record of a move between
// the folders watched as `left` and `arrived`: it changes names in either
// (queued after the move's own record, holding the same lock), or records
// were lost.
bool ends_own_look(const WatchRecord& r, int32_t left, int32_t arrived) {
  return r.kind == WatchKind::overflow || changes_names_in(r, left) || changes_names_in(r, arrived);
}

}  // namespace

size_t paired_to(std::span<const WatchRecord> records, size_t from) {
  for (size_t i = from + 1; i < records.size(); ++i) {
    if (records[i].kind == WatchKind::moved_to && records[i].cookie == records[from].cookie) return i;
    if (changes_names_in(records[i], records[from].wd)) break;
  }
  return no_record;
}

size_t own_record(std::span<const WatchRecord> records, size_t from, size_t to, int32_t wd) {
  if (wd < 0) return no_record;
  const int32_t left = records[from].wd, arrived = records[to].wd;
  for (size_t i = to + 1; i < records.size(); ++i) {
    const WatchRecord& r = records[i];
    if (r.kind == WatchKind::moved_self && r.wd == wd) return i;
    if (ends_own_look(r, left, arrived)) break;
  }
  return no_record;
}

bool own_record_closes(std::span<const WatchRecord> records, size_t from, size_t to) {
  const int32_t left = records[from].wd, arrived = records[to].wd;
  for (size_t i = to + 1; i < records.size(); ++i) {
    if (ends_own_look(records[i], left, arrived)) return records[i].kind != WatchKind::overflow;
  }
  return false;
}

std::optional<MovesBetween> moves_between(std::span<const WatchRecord> records, size_t i) {
  const auto named = [&](size_t at) { return !records[at].name.empty(); };
  if (i >= records.size() || records[i].kind != WatchKind::moved_from || !named(i)) return std::nullopt;
  const WatchRecord& a = records[i];
  // Each next record of the two moves is the next that changes names in
  // either folder: records of other folders, and changes inside folders,
  // may come between (other programs' renames at the same moment).
  const auto next_in = [&](size_t after, int32_t one, int32_t other) {
    for (size_t k = after + 1; k < records.size(); ++k) {
      if (records[k].kind == WatchKind::overflow) return no_record;
      if (changes_names_in(records[k], one) || changes_names_in(records[k], other)) return k;
    }
    return no_record;
  };
  MovesBetween m;
  m.first_from = i;
  m.first_to = next_in(i, a.wd, a.wd);
  if (m.first_to == no_record) {
    // A move between two folders: its new name comes in the other one.
    for (size_t k = i + 1; k < records.size() && m.first_to == no_record; ++k) {
      if (records[k].kind == WatchKind::moved_to && records[k].cookie == a.cookie) m.first_to = k;
    }
  } else if (records[m.first_to].kind != WatchKind::moved_to || records[m.first_to].cookie != a.cookie) {
    // Another folder may hold the new name, before this one's next change.
    for (size_t k = i + 1; k < m.first_to; ++k) {
      if (records[k].kind == WatchKind::moved_to && records[k].cookie == a.cookie) {
        m.first_to = k;
        break;
      }
    }
  }
  if (m.first_to == no_record || records[m.first_to].kind != WatchKind::moved_to ||
      records[m.first_to].cookie != a.cookie || !named(m.first_to)) {
    return std::nullopt;
  }
  const WatchRecord& b = records[m.first_to];
  m.second_from = next_in(m.first_to, a.wd, b.wd);
  if (m.second_from == no_record) return std::nullopt;
  const WatchRecord& c = records[m.second_from];
  if (c.kind != WatchKind::moved_from || c.cookie == a.cookie || c.wd != b.wd || c.name != b.name) return std::nullopt;
  m.second_to = next_in(m.second_from, a.wd, b.wd);
  if (m.second_to == no_record) return std::nullopt;
  const WatchRecord& d = records[m.second_to];
  if (d.kind != WatchKind::moved_to || d.cookie != c.cookie || d.wd != a.wd || d.name != a.name) return std::nullopt;
  return m;
}

bool ends_inside_move(std::span<const WatchRecord> records) {
  // Backwards: the new names and the folders changed after each record.
  std::unordered_set<uint32_t> arrived;
  std::unordered_set<int32_t> changed;
  const size_t first = records.size() > join_look ? records.size() - join_look : 0;
  for (size_t i = records.size(); i-- > first;) {
    const WatchRecord& r = records[i];
    if (r.kind == WatchKind::overflow) return false;  // records were lost: nothing to join
    if (r.kind == WatchKind::moved_from && !r.name.empty() && !arrived.contains(r.cookie) &&
        !changed.contains(r.wd)) {
      return true;
    }
    if (r.kind == WatchKind::moved_to) arrived.insert(r.cookie);
    if (changes_names_in(r, r.wd)) changed.insert(r.wd);
  }
  return false;
}

void last_finished_moves(std::span<const WatchRecord> records, std::vector<std::pair<size_t, size_t>>& out) {
  out.clear();
  std::unordered_set<int32_t> changed;  // folders whose names change after the record at hand
  const size_t first = records.size() > join_look ? records.size() - join_look : 0;
  for (size_t i = records.size(); i-- > first;) {
    const WatchRecord& r = records[i];
    if (r.kind == WatchKind::overflow) return;
    if (!changes_names_in(r, r.wd)) continue;
    if (r.kind == WatchKind::moved_to && !r.name.empty() && !changed.contains(r.wd)) {
      for (size_t k = i; k-- > first;) {
        if (records[k].kind != WatchKind::moved_from || records[k].cookie != r.cookie) continue;
        if (paired_to(records, k) == i && !changed.contains(records[k].wd)) out.emplace_back(k, i);
        break;
      }
    }
    changed.insert(r.wd);
  }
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
