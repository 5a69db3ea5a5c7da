/*
 * Checks MoveRecords, which reads a batch of watch records to pair each moved_from with its
 * moved_to. It also finds the moved_self a moved folder reports for itself, and tells two
 * back-to-back moves between two names apart as an exchange or as a trip away and back. Own
 * records are matched by the watch of the folder filed at the old name, never by position. A look
 * stops at the next change of names in either folder of the move, or at lost records. The plain
 * namespace restates each rule as a forward pass, and a randomised test holds MoveRecords to it.
 */
#include "engine/move_reading.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vorna::engine {
namespace {

using platform::WatchKind;
using platform::WatchRecord;

// Records are built as {wd, cookie, kind, is_dir, name}. Moves carry a cookie and a name; a
// folder's own record has its own watch, no cookie and no name; made and written records are for
// files.
WatchRecord from(int32_t wd, const char* name, uint32_t cookie) { return {wd, cookie, WatchKind::moved_from, true, name}; }
WatchRecord to(int32_t wd, const char* name, uint32_t cookie) { return {wd, cookie, WatchKind::moved_to, true, name}; }
WatchRecord self(int32_t wd) { return {wd, 0, WatchKind::moved_self, true, ""}; }
WatchRecord made(int32_t wd, const char* name) { return {wd, 0, WatchKind::created, false, name}; }
WatchRecord written(int32_t wd, const char* name) { return {wd, 0, WatchKind::modified, false, name}; }

// moves_between(0) finds a→b and then b→a, and read_moves decides by which watches report each
// move. Different folders reporting the two moves read as an exchange, as does one filed folder
// reporting one move while the other name has no watch. The same folder reporting both reads as
// away and back, and no report from a filed folder leaves it undecided.
TEST(MoveReading, TellsAnExchangeFromAFolderMovedAwayAndBackByWhoReportsEachMove) {
  // Folders a (watch 5) and b (watch 6) in the folder of watch 1, q/t in
  // the folder of watch 2; watch 9 is a folder elsewhere that moved at the
  // same moment (its own record interleaves).
  struct Row {
    const char* what;
    std::vector<WatchRecord> records;
    int32_t at_a, at_b;               // the watches the table files at a and b (-1: none)
    std::optional<MoveReading> want;  // none: not two moves between two names
    // The indices of the own records paired with each move, or no_record where none is paired.
    size_t first_self = no_record, second_self = no_record;
  };
  const Row rows[] = {
      {"an exchange of two watched folders",
       {from(1, "a", 10), to(1, "b", 10), self(5), from(1, "b", 11), to(1, "a", 11), self(6)}, 5, 6,
       MoveReading::exchange, 2, 5},
      {"away and back", {from(1, "a", 10), to(1, "b", 10), self(5), from(1, "b", 11), to(1, "a", 11), self(5)}, 5, -1,
       MoveReading::two_moves, 2, 5},
      {"an exchange with a folder that has no watch (closed)",
       {from(1, "a", 10), to(1, "b", 10), self(5), from(1, "b", 11), to(1, "a", 11)}, 5, -1, MoveReading::exchange, 2,
       no_record},
      {"the same, the other way round", {from(1, "a", 10), to(1, "b", 10), from(1, "b", 11), to(1, "a", 11), self(6)},
       -1, 6, MoveReading::exchange, no_record, 4},
      {"between two folders", {from(1, "a", 10), to(2, "t", 10), self(5), from(2, "t", 11), to(1, "a", 11), self(6)},
       5, 6, MoveReading::exchange, 2, 5},
      {"another folder's own record before each one's",
       {from(1, "a", 10), to(1, "b", 10), self(9), self(5), from(1, "b", 11), to(1, "a", 11), self(9), self(6)}, 5, 6,
       MoveReading::exchange, 3, 7},
      {"away and back, another folder's own record first",
       {from(1, "a", 10), to(1, "b", 10), self(9), self(5), from(1, "b", 11), to(1, "a", 11), self(9), self(5)}, 5, -1,
       MoveReading::two_moves, 3, 7},
      // By position the first own record after each move would be 9's:
      // read so, a round trip would pass for an exchange.
      {"neither filed folder reports: another folder's records do not count",
       {from(1, "a", 10), to(1, "b", 10), self(9), from(1, "b", 11), to(1, "a", 11), self(9)}, 5, 6,
       MoveReading::undecided},
      {"nothing said who moved", {from(1, "a", 10), to(1, "b", 10), from(1, "b", 11), to(1, "a", 11)}, 5, 6,
       MoveReading::undecided},
      {"on to a third name", {from(1, "a", 10), to(1, "b", 10), self(5), from(1, "b", 11), to(1, "c", 11), self(5)}, 5,
       -1, std::nullopt},
      {"one cookie for both", {from(1, "a", 10), to(1, "b", 10), from(1, "b", 10), to(1, "a", 10)}, 5, 6, std::nullopt},
      {"another record between", {from(1, "a", 10), to(1, "b", 10), made(1, "x"), from(1, "b", 11), to(1, "a", 11)}, 5,
       6, std::nullopt},
      {"the second move's old name is not the first's new one",
       {from(1, "a", 10), to(1, "b", 10), from(2, "b", 11), to(1, "a", 11)}, 5, 6, std::nullopt},
      {"cut short", {from(1, "a", 10), to(1, "b", 10), self(5), from(1, "b", 11)}, 5, 6, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // moves_between is asked only about the read's first record.
    const MoveRecords moves(row.records);
    auto m = moves.moves_between(0);
    ASSERT_EQ(m.has_value(), row.want.has_value());
    // Rows with no two moves have nothing more to check.
    if (!m) continue;
    EXPECT_EQ(moves.read_moves(*m, row.at_a, row.at_b), *row.want);
    EXPECT_EQ(m->first_self, row.first_self);
    EXPECT_EQ(m->second_self, row.second_self);
  }
}

// In the first row the move at 0 is filed as 11 and the move at 2 as 12, while self(12) comes at 4
// and self(11) at 5, so 0 pairs with 5 and 2 with 4. A look also ends at a change of names in
// either folder of the move: made(1, "n") or from(1, "e", 11) in folder 1 stops the look before a
// later self(11).
TEST(MoveReading, AFoldersOwnRecordIsPairedWithItsMoveByIdentityNeverByPosition) {
  // Parents watched as 1, 2 and 3; the folder filed at d in each is
  // watched as 11, 12 and 13. Each row gives a read and, for each move in
  // it (by the index of its moved_from), the watch the table files at its
  // old name and the own record that must be paired with it.
  struct Move {
    size_t from;
    int32_t filed;
    size_t own;  // no_record: none
  };
  struct Row {
    const char* what;
    std::vector<WatchRecord> records;
    std::vector<Move> moves;
  };
  const Row rows[] = {
      {"two renames in two folders, own records the other way round",
       {from(1, "d", 10), to(1, "e", 10), from(2, "d", 20), to(2, "e", 20), self(12), self(11)},
       {{0, 11, 5}, {2, 12, 4}}},
      {"three renames, own records last in reverse",
       {from(1, "d", 10), to(1, "e", 10), from(2, "d", 20), to(2, "e", 20), from(3, "d", 30), to(3, "e", 30), self(13),
        self(12), self(11)},
       {{0, 11, 8}, {2, 12, 7}, {4, 13, 6}}},
      {"three renames, each own record after the next one's move",
       {from(1, "d", 10), to(1, "e", 10), from(2, "d", 20), to(2, "e", 20), self(11), from(3, "d", 30), to(3, "e", 30),
        self(12), self(13)},
       {{0, 11, 4}, {2, 12, 7}, {5, 13, 8}}},
      {"records of other folders and changes inside between a move and its own",
       {from(1, "d", 10), to(1, "e", 10), made(2, "x"), written(11, "f"), made(11, "g"), self(11)}, {{0, 11, 5}}},
      {"an own record missing: another folder's after it is not taken",
       {from(1, "d", 10), to(1, "e", 10), from(2, "d", 20), to(2, "e", 20), self(12)}, {{0, 11, no_record}, {2, 12, 4}}},
      {"the filed folder did not make the move: a later move of its own folder ends the look",
       {from(1, "d", 10), to(1, "e", 10), made(1, "n"), self(11)}, {{0, 11, no_record}}},
      {"a folder moved twice: each own record with its move",
       {from(1, "d", 10), to(1, "e", 10), self(11), from(1, "e", 11), to(2, "f", 11), self(11)},
       {{0, 11, 2}, {3, 11, 5}}},
      {"the first of two moves reported without its own record (lost): the second's is not taken",
       {from(1, "d", 10), to(1, "e", 10), from(1, "e", 11), to(2, "f", 11), self(11)},
       {{0, 11, no_record}, {2, 11, 4}}},
      {"a round trip interleaved with another folder's rename",
       {from(1, "d", 10), to(1, "d2", 10), from(2, "d", 20), to(2, "e", 20), self(12), self(11), from(1, "d2", 11),
        to(1, "d", 11), self(11)},
       {{0, 11, 5}, {2, 12, 4}, {6, 11, 8}}},
      {"a move of a folder without a watch", {from(1, "d", 10), to(1, "e", 10), self(12)}, {{0, -1, no_record}}},
      {"the read ends before the own record", {from(1, "d", 10), to(1, "e", 10)}, {{0, 11, no_record}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const MoveRecords moves(row.records);
    for (const Move& m : row.moves) {
      SCOPED_TRACE(m.from);
      const size_t paired = moves.paired_to(m.from);
      // Each listed move must first pair with its moved_to, since own_record starts looking after
      // it.
      ASSERT_NE(paired, no_record);
      EXPECT_EQ(moves.own_record(m.from, paired, m.filed), m.own);
    }
  }
}

// The look after a move closes, giving true, at a change of names in the folder it left or the one
// it reached. It does not close when records run out first, or when lost records come first even
// if a name change follows them.
TEST(MoveReading, TheLookForAnOwnRecordClosesAtTheNextChangeOfNamesInEitherFolder) {
  const WatchRecord lost{-1, 0, WatchKind::overflow, false, ""};
  struct Row {
    const char* what;
    std::vector<WatchRecord> records;  // the move: records 0 and 1
    bool closes;
  };
  const Row rows[] = {
      {"a name made in the folder it left", {from(1, "d", 10), to(2, "e", 10), self(12), made(1, "n")}, true},
      {"a move out of the folder it came to", {from(1, "d", 10), to(2, "e", 10), written(3, "f"), from(2, "e", 11)}, true},
      {"only other folders' records, then the read ends", {from(1, "d", 10), to(1, "e", 10), made(3, "x"), self(12)},
       false},
      {"records lost first", {from(1, "d", 10), to(1, "e", 10), lost, made(1, "n")}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The move is records 0 and 1.
    EXPECT_EQ(MoveRecords(row.records).own_record_closes(0, 1), row.closes);
  }
}

// may_end_arrival(i, 2, "e") holds only when the last change of names in folder 2 before record i
// is the arrival of "e" there, with no lost records since. Records of other folders in between do
// not matter.
TEST(MoveReading, AnOwnRecordMayEndOnlyAMoveOntoTheLastNameItsFolderGained) {
  // The own record is the last record of each row; the table files its
  // folder at "e" in folder 2.
  const WatchRecord lost{-1, 0, WatchKind::overflow, false, ""};
  struct Row {
    const char* what;
    std::vector<WatchRecord> records;
    bool may_end;
  };
  const Row rows[] = {
      {"the move onto e just before", {from(1, "d", 10), to(2, "e", 10), self(12)}, true},
      {"other folders' records between", {from(1, "d", 10), to(2, "e", 10), made(3, "x"), from(4, "a", 11), self(12)},
       true},
      {"a later move onto another name there", {from(1, "d", 10), to(2, "e", 10), from(2, "f", 11), to(2, "g", 11), self(12)},
       false},
      {"a name made there since", {from(1, "d", 10), to(2, "e", 10), made(2, "n"), self(12)}, false},
      {"a move onto another folder's e", {from(1, "d", 10), to(3, "e", 10), self(12)}, false},
      {"no change of names there in the read", {made(3, "x"), self(12)}, false},
      {"records lost since", {from(1, "d", 10), to(2, "e", 10), lost, self(12)}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Asked about the own record, which is the row's last.
    EXPECT_EQ(MoveRecords(row.records).may_end_arrival(row.records.size() - 1, 2, "e"), row.may_end);
  }
}

// The move at 0 pairs with the cookie-10 arrival at 2, past a record of folder 2. The move at 3
// meets folder 1 changing names at 4 before any cookie-11 arrival, so it pairs with nothing. The
// move at 4 pairs with 5.
TEST(MoveReading, AMovesNewNameIsTheNextOfItsCookieBeforeItsFolderChangesAgain) {
  const std::vector<WatchRecord> records = {from(1, "a", 10), made(2, "x"), to(1, "b", 10), from(1, "c", 11),
                                            from(1, "e", 12), to(1, "f", 12), to(1, "d", 11)};
  const MoveRecords moves(records);
  EXPECT_EQ(moves.paired_to(0), 2u);
  EXPECT_EQ(moves.paired_to(3), no_record);  // another move started first
  EXPECT_EQ(moves.paired_to(4), 5u);
  // Two programs' renames in two folders, record by record.
  const std::vector<WatchRecord> mixed = {from(1, "a", 10), from(2, "b", 20), to(1, "c", 10), to(2, "d", 20)};
  const MoveRecords both(mixed);
  EXPECT_EQ(both.paired_to(0), 2u);
  EXPECT_EQ(both.paired_to(1), 3u);
}


// The plain reading, a pass over the records after each move, as a
// reference for the looked-up one.
namespace plain {
// Only creating, deleting or moving a name changes a folder's names; written files and a folder's
// own record do not.
bool changes_names_in(const WatchRecord& r, int32_t wd) {
  return r.wd == wd && (r.kind == WatchKind::created || r.kind == WatchKind::deleted ||
                        r.kind == WatchKind::moved_from || r.kind == WatchKind::moved_to);
}
// Lost records end every look, and so does a change of names in either folder of the move.
bool ends_look(const WatchRecord& r, int32_t left, int32_t arrived) {
  return r.kind == WatchKind::overflow || changes_names_in(r, left) || changes_names_in(r, arrived);
}
// An arrival with the cookie is tested before the check for a change in the source folder, so a
// rename within one folder pairs even though its moved_to is itself such a change.
size_t paired_to(const std::vector<WatchRecord>& records, size_t from) {
  for (size_t i = from + 1; i < records.size(); ++i) {
    if (records[i].kind == WatchKind::moved_to && records[i].cookie == records[from].cookie) return i;
    if (changes_names_in(records[i], records[from].wd)) break;
  }
  return no_record;
}
// A negative watch means the folder has no watch, so no record can be its own.
size_t own_record(const std::vector<WatchRecord>& records, size_t from, size_t to, int32_t wd) {
  if (wd < 0) return no_record;
  for (size_t i = to + 1; i < records.size(); ++i) {
    if (records[i].kind == WatchKind::moved_self && records[i].wd == wd) return i;
    if (ends_look(records[i], records[from].wd, records[to].wd)) break;
  }
  return no_record;
}
// Gives true only at a change of names; lost records end the look without closing it, and running
// out of records gives false.
bool own_record_closes(const std::vector<WatchRecord>& records, size_t from, size_t to) {
  for (size_t i = to + 1; i < records.size(); ++i) {
    if (ends_look(records[i], records[from].wd, records[to].wd)) return records[i].kind != WatchKind::overflow;
  }
  return false;
}
// Reads the records from i as two moves: the first from a's name to b's, the second straight back
// from b's name to a's under a new cookie, with no change of names in either folder in between.
std::optional<MovesBetween> moves_between(const std::vector<WatchRecord>& records, size_t i) {
  if (records[i].kind != WatchKind::moved_from || records[i].name.empty()) return std::nullopt;
  const WatchRecord& a = records[i];
  // The next record that changes names in either given folder, or no_record when lost records or
  // the end come first.
  const auto next_in = [&](size_t after, int32_t one, int32_t other) {
    for (size_t k = after + 1; k < records.size(); ++k) {
      if (records[k].kind == WatchKind::overflow) return no_record;
      if (changes_names_in(records[k], one) || changes_names_in(records[k], other)) return k;
    }
    return no_record;
  };
  const auto arrival = [&](size_t k) { return records[k].kind == WatchKind::moved_to && records[k].cookie == a.cookie; };
  MovesBetween m;
  m.first_from = i;
  // The first move's arrival is normally the next change of names in a's folder.
  m.first_to = next_in(i, a.wd, a.wd);
  // Nothing more changes in a's folder, so the move went elsewhere: take the first arrival of the
  // cookie anywhere after i.
  if (m.first_to == no_record) {
    for (size_t k = i + 1; k < records.size() && m.first_to == no_record; ++k)
      if (arrival(k)) m.first_to = k;
  } else if (!arrival(m.first_to)) {
    for (size_t k = i + 1; k < m.first_to; ++k)
      if (arrival(k)) {
        m.first_to = k;
        break;
      }
  }
  if (m.first_to == no_record || !arrival(m.first_to) || records[m.first_to].name.empty()) return std::nullopt;
  const WatchRecord& b = records[m.first_to];
  m.second_from = next_in(m.first_to, a.wd, b.wd);
  if (m.second_from == no_record) return std::nullopt;
  const WatchRecord& c = records[m.second_from];
  // The second move must leave b's name in b's folder under a cookie of its own, so one cookie for
  // both moves is rejected.
  if (c.kind != WatchKind::moved_from || c.cookie == a.cookie || c.wd != b.wd || c.name != b.name) return std::nullopt;
  m.second_to = next_in(m.second_from, a.wd, b.wd);
  if (m.second_to == no_record) return std::nullopt;
  const WatchRecord& d = records[m.second_to];
  // It must then land in a's folder under a's name, with the second move's cookie.
  if (d.kind != WatchKind::moved_to || d.cookie != c.cookie || d.wd != a.wd || d.name != a.name) return std::nullopt;
  return m;
}
}  // namespace plain

// The seed is fixed, so every run checks the same 3000 reads.
TEST(MoveReading, LookedUpReadsAsAPassOverTheRecordsAfterEachMoveDoes) {
  // Generated reads over three folders (watches 1..3, folders filed in them
  // watched as 11..13), two names and four cookies, so that moves pair,
  // interleave, exchange, are cut and lost: every question is answered as
  // the plain pass answers it.
  std::mt19937 random(57);
  const char* names[] = {"a", "b"};
  const WatchKind kinds[] = {WatchKind::moved_from, WatchKind::moved_to, WatchKind::moved_self,
                             WatchKind::created,    WatchKind::deleted,  WatchKind::modified,
                             WatchKind::overflow};
  // Moves and own records are the most common kinds, and lost records the rarest.
  const int weights[] = {8, 8, 5, 2, 2, 2, 1};
  std::discrete_distribution<int> kind_of(std::begin(weights), std::end(weights));
  for (int read = 0; read < 3000; ++read) {
    // Each read holds 1 to 14 records.
    std::vector<WatchRecord> records(1 + random() % 14);
    for (WatchRecord& r : records) {
      r.kind = kinds[kind_of(random)];
      // Lost records carry watch -1. Own records are moved up to 11..13, the watches of the filed
      // folders, so they can match own_record's queries.
      r.wd = r.kind == WatchKind::overflow ? -1 : static_cast<int32_t>(1 + random() % 3);
      if (r.kind == WatchKind::moved_self) r.wd += 10;
      // Four cookies, 10 to 13, make cookies repeat across moves.
      r.cookie = r.kind == WatchKind::moved_from || r.kind == WatchKind::moved_to ? 10 + random() % 4 : 0;
      r.is_dir = true;
      // Own records and lost records have no name.
      r.name = r.kind == WatchKind::moved_self || r.kind == WatchKind::overflow ? "" : names[random() % 2];
    }
    SCOPED_TRACE(read);
    const MoveRecords moves(records);
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i].kind != WatchKind::moved_from) continue;
      const size_t to = plain::paired_to(records, i);
      // ASSERT, since the checks below depend on the pairing.
      ASSERT_EQ(moves.paired_to(i), to) << i;
      if (to != no_record) {
        EXPECT_EQ(moves.own_record_closes(i, to), plain::own_record_closes(records, i, to)) << i;
        // -1 stands for a folder with no watch.
        for (int32_t wd : {-1, 11, 12, 13}) EXPECT_EQ(moves.own_record(i, to, wd), plain::own_record(records, i, to, wd));
      }
      const auto want = plain::moves_between(records, i);
      auto got = moves.moves_between(i);
      ASSERT_EQ(got.has_value(), want.has_value()) << i;
      if (!got) continue;
      EXPECT_EQ(got->first_to, want->first_to);
      EXPECT_EQ(got->second_from, want->second_from);
      EXPECT_EQ(got->second_to, want->second_to);
    }
  }
}

// Where a read may have cut a rename apart: an old name whose new one has
// not come while its folder changes no more names, and the moves after
// which neither folder changes names (their own record, or their
// exchange's second half, may still come).
TEST(MoveReading, TellsWhereAReadMayHaveCutARename) {
  using Moves = std::vector<std::pair<size_t, size_t>>;
  struct Row {
    const char* what;
    std::vector<WatchRecord> records;
    bool inside;
    Moves open;
  };
  // "two programs' moves" lists the move that finishes last, {1, 3}, before {0, 2}. A name made in
  // the arrival folder closes the move, so it is not listed, and lost records at the end mean the
  // read is not inside a move.
  const Row rows[] = {
      {"a finished move", {from(1, "a", 10), to(1, "b", 10)}, false, {{0, 1}}},
      {"a finished move and its own record", {from(1, "a", 10), to(1, "b", 10), self(5)}, false, {{0, 1}}},
      {"a name made after it closes the move", {from(1, "a", 10), to(2, "b", 10), made(2, "x")}, false, {}},
      {"an old name at the end", {made(1, "x"), from(1, "a", 10)}, true, {}},
      {"an old name before a file written", {from(1, "a", 10), written(1, "x")}, true, {}},
      {"an old name before another folder's finished move",
       {from(1, "a", 10), from(2, "c", 20), to(2, "d", 20)}, true, {{1, 2}}},
      {"an old name its folder's next change closed", {from(1, "a", 10), made(1, "x")}, false, {}},
      {"two programs' moves, both finished", {from(1, "a", 10), from(2, "c", 20), to(1, "b", 10), to(2, "d", 20)},
       false, {{1, 3}, {0, 2}}},
      {"records lost last", {from(1, "a", 10), {-1, 0, WatchKind::overflow, false, ""}}, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(ends_inside_move(row.records), row.inside);
    Moves open;
    // last_finished_moves writes its result into open.
    last_finished_moves(row.records, open);
    EXPECT_EQ(open, row.open);
  }
  // Looked for among the last join_look records only: an old name that
  // far back has left the tree (its new name comes right after it).
  for (const size_t after : {join_look - 1, join_look}) {
    SCOPED_TRACE(after);
    std::vector<WatchRecord> records = {from(1, "a", 10)};
    records.insert(records.end(), after, written(2, "x"));
    EXPECT_EQ(ends_inside_move(records), after < join_look);
  }
}

}  // namespace
}  // namespace vorna::engine
