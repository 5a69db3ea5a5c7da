/*
 * Table test of watched_changes: each row folds batches of watch events into the expected paths,
 * renames, rescan flag and event count. The rows cover empty input, duplicates kept across
 * batches, renames held apart from paths, events after a Rescan that only add to the count, and an
 * Error that ends the watch.
 */
#include "engine/watch_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vorna::engine {
namespace {

using namespace watch_event;
using Renames = std::vector<std::pair<std::string, std::string>>;

TEST(WatchedChanges, FoldsEventsIntoPathsRenamesOrARescan) {
  struct Row {
    const char* what;
    std::vector<WatchBatch> batches;
    std::vector<std::string> paths;
    Renames renames;
    bool rescan;
    uint64_t events;
  };
  // A row's events count includes the events after a Rescan or Error, even though they add no path
  // or rename.
  const std::vector<Row> rows = {
      {"nothing", {}, {}, {}, false, 0},
      {"every path kind, order and duplicates kept, across batches",
       {{Added{"a"}, Modified{"b/c"}, Added{"a"}}, {Removed{"d\xff"}, Modified{"a"}}},
       {"a", "b/c", "a", "d\xff", "a"},
       {},
       false,
       5},
      {"renames apart from paths, in order",
       {{Renamed{"a", "b"}, Removed{"c"}}, {Renamed{"b", "x/c"}}},
       {"c"},
       {{"a", "b"}, {"b", "x/c"}},
       false,
       3},
      {"lost events: what came before stays, what follows only counts",
       {{Added{"a"}, Rescan{}, Added{"b"}}, {Renamed{"c", "d"}}},
       {"a"},
       {},
       true,
       4},
      {"the watch ended", {{Modified{"a"}}, {Error{28}}}, {"a"}, {}, true, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const WatchedChanges got = watched_changes(row.batches);
    EXPECT_EQ(got.changes.paths, row.paths);
    EXPECT_EQ(got.changes.renames, row.renames);
    // No row expects folders to be filled from watch events alone.
    EXPECT_TRUE(got.changes.folders.empty());
    EXPECT_EQ(got.rescan, row.rescan);
    EXPECT_EQ(got.events, row.events);
  }
}

}  // namespace
}  // namespace vorna::engine
