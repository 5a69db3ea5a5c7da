#include "engine/move_reading.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorna::engine {
namespace {

using platform::WatchKind;
using platform::WatchRecord;

WatchRecord from(int32_t wd, const char* name, uint32_t cookie) { return {wd, cookie, WatchKind::moved_from, true, name}; }
WatchRecord to(int32_t wd, const char* name, uint32_t cookie) { return {wd, cookie, WatchKind::moved_to, true, name}; }
WatchRecord self(int32_t wd) { return {wd, 0, WatchKind::moved_self, true, ""}; }
WatchRecord made(int32_t wd, const char* name) { return {wd, 0, WatchKind::created, false, name}; }

TEST(MoveReading, TellsAnExchangeFromAFolderMovedAwayAndBack) {
  // Folders a (watch 5) and b (watch 6) in the folder of watch 1, q/t in
  // the folder of watch 2.
  struct Row {
    const char* what;
    std::vector<WatchRecord> records;
    std::optional<MoveReading> want;  // none: not two moves between two names
  };
  const Row rows[] = {
      {"an exchange of two watched folders",
       {from(1, "a", 10), to(1, "b", 10), self(5), from(1, "b", 11), to(1, "a", 11), self(6)}, MoveReading::exchange},
      {"away and back", {from(1, "a", 10), to(1, "b", 10), self(5), from(1, "b", 11), to(1, "a", 11), self(5)},
       MoveReading::two_moves},
      {"an exchange with a folder that has no watch (closed)",
       {from(1, "a", 10), to(1, "b", 10), self(5), from(1, "b", 11), to(1, "a", 11)}, MoveReading::exchange},
      {"the same, the other way round", {from(1, "a", 10), to(1, "b", 10), from(1, "b", 11), to(1, "a", 11), self(6)},
       MoveReading::exchange},
      {"between two folders", {from(1, "a", 10), to(2, "t", 10), self(5), from(2, "t", 11), to(1, "a", 11), self(6)},
       MoveReading::exchange},
      {"nothing said who moved", {from(1, "a", 10), to(1, "b", 10), from(1, "b", 11), to(1, "a", 11)},
       MoveReading::undecided},
      {"on to a third name", {from(1, "a", 10), to(1, "b", 10), self(5), from(1, "b", 11), to(1, "c", 11), self(5)},
       std::nullopt},
      {"one cookie for both", {from(1, "a", 10), to(1, "b", 10), from(1, "b", 10), to(1, "a", 10)}, std::nullopt},
      {"another record between", {from(1, "a", 10), to(1, "b", 10), made(1, "x"), from(1, "b", 11), to(1, "a", 11)},
       std::nullopt},
      {"the second move's old name is not the first's new one",
       {from(1, "a", 10), to(1, "b", 10), from(2, "b", 11), to(1, "a", 11)}, std::nullopt},
      {"cut short", {from(1, "a", 10), to(1, "b", 10), self(5), from(1, "b", 11)}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto m = moves_between(row.records, 0);
    ASSERT_EQ(m.has_value(), row.want.has_value());
    if (!m) continue;
    EXPECT_EQ(read_moves(row.records, *m), *row.want);
    EXPECT_EQ(m->end, row.records.size());
  }
}

TEST(MoveReading, AMovesOwnRecordIsTheFirstAfterItBeforeTheNextMove) {
  const std::vector<WatchRecord> records = {from(1, "a", 10), to(1, "b", 10), made(1, "x"), self(5),
                                            from(1, "c", 11), to(1, "d", 11), from(1, "e", 12), to(1, "f", 12),
                                            self(7)};
  EXPECT_EQ(mover_record(records, 1), 3u);
  EXPECT_EQ(mover_record(records, 5), no_record);  // a folder without a watch moved
  EXPECT_EQ(mover_record(records, 7), 8u);
}

}  // namespace
}  // namespace vorna::engine
