// How the watch's batches fold into a volume's queue of pending changes,
// as the service hands them over (its ENOSPC and ENODEV handling is in
// sync_loop_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "service/worker/sync_record.h"
#include "service/sync/watch_start.h"

namespace vorna::service {
namespace {

using namespace engine::watch_event;
using engine::WatchBatch;
using Renames = std::vector<std::pair<std::string, std::string>>;

// Each row hands its batches, in order, to a fresh `VolumeSync` whose bound is the row's, then
// drains the queue and compares what it holds.
TEST(WatchFold, FoldsEventsIntoPathsRenamesFoldersOrARescan) {
  struct Row {
    const char* what;
    std::vector<WatchBatch> batches;
    std::vector<std::string> paths;
    Renames renames;
    std::vector<std::string> folders;
    bool rescan;
    uint64_t events;
    bool wants_paths;  // what the last hand-over answered
    // Large enough that no row without its own bound reaches it.
    uint64_t bound = 100;
  };
  // In the bound rows (bound 3) the paths "1" and "2" give way to their folder, the root "", next
  // to the relisted "3"; the rename stays and "6" is still kept as a path. With paths in three
  // folders plus the relisted "c", the queue becomes a rescan and keeps nothing. After a Rescan,
  // later events are counted but not kept; after an Error, earlier paths stay with no rescan.
  const std::vector<Row> rows = {
      {"every path kind, order and duplicates kept, across batches",
       {{Added{"a"}, Modified{"b/c"}, Added{"a"}}, {Removed{"d\xff"}, Modified{"a"}}},
       {"a", "b/c", "a", "d\xff", "a"},
       {},
       {},
       false,
       5,
       true},
      {"renames apart from paths, in order",
       {{Renamed{"a", "b"}, Removed{"c"}}, {Renamed{"b", "x/c"}}},
       {"c"},
       {{"a", "b"}, {"b", "x/c"}},
       {},
       false,
       3,
       true},
      {"a folder whose attributes changed is listed itself",
       {{Modified{"d"}, Relist{"d"}}},
       {"d"},
       {},
       {"d"},
       false,
       2,
       true},
      {"lost events: what came before stays, what follows only counts",
       {{Added{"a"}, Rescan{}, Added{"b"}}, {Renamed{"c", "d"}, Relist{"e"}}},
       {"a"},
       {},
       {},
       true,
       5,
       false},
      // The sync thread asks for the re-collection once the watch runs again.
      {"the watch ended", {{Modified{"a"}}, {Error{5}}}, {"a"}, {}, {}, false, 2, false},
      {"past the bound the paths give way to their folders",
       {{Added{"1"}, Added{"2"}, Relist{"3"}, Renamed{"4", "5"}, Added{"6"}}},
       {"6"},
       {{"4", "5"}},
       {"", "3"},
       false,
       5,
       true,
       3},
      {"past the bound in as many folders the queue is a rescan at once, its paths freed",
       {{Added{"a/1"}, Added{"b/2"}, Relist{"c"}, Added{"d/6"}}},
       {},
       {},
       {},
       true,
       4,
       false,
       3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    VolumeSync sync("/v/", SyncSettings{}, row.bound);
    bool wants = true;
    // `wants` ends as the answer to the last hand-over only, so a row's flag says what the queue
    // wanted after its final batch.
    for (const WatchBatch& b : row.batches) wants = enqueue_watch_events(sync, b);
    EXPECT_EQ(wants, row.wants_paths);
    const ChangeBatch got = drain_pending(sync);
    EXPECT_EQ(got.texts(got.paths), row.paths);
    EXPECT_EQ(got.rename_texts(), row.renames);
    EXPECT_EQ(got.texts(got.folders), row.folders);
    EXPECT_EQ(got.rescan, row.rescan);
    // Every event handed over is counted, markers included: the rescan row counts 3 + 2 = 5, with
    // the Rescan and the events after it.
    EXPECT_EQ(got.events, row.events);
  }
}

}  // namespace
}  // namespace vorna::service
