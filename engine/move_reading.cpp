#include "engine/move_reading.h"

#include <algorithm>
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

// Whether the moved_to at records[to] is the one paired with the
// moved_from at records[from] (see MoveRecords::paired_to): the first of
// its cookie after it, with no change of names in the folder it left
// between them.
bool pairs_with(std::span<const WatchRecord> records, size_t from, size_t to) {
  for (size_t k = from + 1; k < to; ++k) {
    if (records[k].kind == WatchKind::moved_to && records[k].cookie == records[from].cookie) return false;
    if (changes_names_in(records[k], records[from].wd)) return false;
  }
  return true;
}

}  // namespace

MoveRecords::MoveRecords(std::span<const WatchRecord> records) : records_(records) {
  const auto key = [](Look look, uint32_t value) { return uint64_t{static_cast<uint8_t>(look)} << 32 | value; };
  for (size_t i = 0; i < records.size(); ++i) {
    const WatchRecord& r = records[i];
    const auto at = static_cast<uint32_t>(i);
    const auto wd = static_cast<uint32_t>(r.wd);
    if (changes_names_in(r, r.wd)) found_.push_back({key(Look::name_change, wd), at});
    if (r.kind == WatchKind::moved_self) found_.push_back({key(Look::own, wd), at});
    if (r.kind == WatchKind::moved_to) found_.push_back({key(Look::arrival, r.cookie), at});
    if (r.kind == WatchKind::overflow) found_.push_back({key(Look::lost, 0), at});
  }
  std::sort(found_.begin(), found_.end());
}

size_t MoveRecords::next(Look look, uint32_t value, size_t after) const {
  const uint64_t key = uint64_t{static_cast<uint8_t>(look)} << 32 | value;
  if (after >= records_.size()) return no_record;
  const auto it = std::lower_bound(found_.begin(), found_.end(), Found{key, static_cast<uint32_t>(after + 1)});
  return it != found_.end() && it->key == key ? it->position : no_record;
}

size_t MoveRecords::next_in(size_t after, int32_t one, int32_t other) const {
  const size_t change = std::min(next(Look::name_change, static_cast<uint32_t>(one), after),
                                 next(Look::name_change, static_cast<uint32_t>(other), after));
  return change < next(Look::lost, 0, after) ? change : no_record;
}

size_t MoveRecords::own_look_end(size_t to, int32_t left, int32_t arrived) const {
  return std::min({next(Look::name_change, static_cast<uint32_t>(left), to),
                   next(Look::name_change, static_cast<uint32_t>(arrived), to), next(Look::lost, 0, to)});
}

bool MoveRecords::may_end_arrival(size_t self, int32_t folder, std::string_view name) const {
  const uint64_t key = uint64_t{static_cast<uint8_t>(Look::name_change)} << 32 | static_cast<uint32_t>(folder);
  auto it = std::lower_bound(found_.begin(), found_.end(), Found{key, static_cast<uint32_t>(self)});
  if (it == found_.begin() || (--it)->key != key) return false;
  const WatchRecord& r = records_[it->position];
  return r.kind == WatchKind::moved_to && r.name == name && next(Look::lost, 0, it->position) > self;
}

size_t MoveRecords::paired_to(size_t from) const {
  const size_t to = next(Look::arrival, records_[from].cookie, from);
  // (a new name in the folder it left is its own next change of names)
  return to <= next(Look::name_change, static_cast<uint32_t>(records_[from].wd), from) ? to : no_record;
}

size_t MoveRecords::own_record(size_t from, size_t to, int32_t wd) const {
  if (wd < 0) return no_record;
  const size_t own = next(Look::own, static_cast<uint32_t>(wd), to);
  return own < own_look_end(to, records_[from].wd, records_[to].wd) ? own : no_record;
}

bool MoveRecords::own_record_closes(size_t from, size_t to) const {
  const int32_t left = records_[from].wd, arrived = records_[to].wd;
  const size_t change = std::min(next(Look::name_change, static_cast<uint32_t>(left), to),
                                 next(Look::name_change, static_cast<uint32_t>(arrived), to));
  return change < next(Look::lost, 0, to);
}

std::optional<MovesBetween> MoveRecords::moves_between(size_t i) const {
  const std::span<const WatchRecord> records = records_;
  const auto named = [&](size_t at) { return !records[at].name.empty(); };
  if (i >= records.size() || records[i].kind != WatchKind::moved_from || !named(i)) return std::nullopt;
  const WatchRecord& a = records[i];
  // Each next record of the two moves is the next that changes names in
  // either folder: records of other folders, and changes inside folders,
  // may come between (other programs' renames at the same moment).
  MovesBetween m;
  m.first_from = i;
  m.first_to = next_in(i, a.wd, a.wd);
  if (m.first_to == no_record) {
    // A move between two folders: its new name comes in the other one.
    m.first_to = next(Look::arrival, a.cookie, i);
  } else if (records[m.first_to].kind != WatchKind::moved_to || records[m.first_to].cookie != a.cookie) {
    // Another folder may hold the new name, before this one's next change.
    if (const size_t k = next(Look::arrival, a.cookie, i); k < m.first_to) m.first_to = k;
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
        if (pairs_with(records, k, i) && !changed.contains(records[k].wd)) out.emplace_back(k, i);
        break;
      }
    }
    changed.insert(r.wd);
  }
}

MoveReading MoveRecords::read_moves(MovesBetween& m, int32_t at_a, int32_t at_b) const {
  m.first_self = own_record(m.first_from, m.first_to, at_a);
  m.second_self = no_record;
  if (m.first_self != no_record) {
    // The folder from a moved to b: back again when it reports the second
    // move too; else whatever was at b came to a.
    m.second_self = own_record(m.second_from, m.second_to, at_a);
    if (m.second_self != no_record) return MoveReading::two_moves;
    m.second_self = own_record(m.second_from, m.second_to, at_b);
    return MoveReading::exchange;
  }
  // The folder at b reports leaving it after something arrived there: it
  // was not replaced, so the two traded names.
  m.second_self = own_record(m.second_from, m.second_to, at_b);
  return m.second_self != no_record ? MoveReading::exchange : MoveReading::undecided;
}

}  // namespace vorna::engine
