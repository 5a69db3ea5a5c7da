// The whole road of a change: the watch thread, the queue, the sync thread,
// the commit and the published view. After each round of random changes
// the worker must answer `search` and `size` as a worker that collected
// the tree afresh does, while another thread keeps asking, each answer
// from one view.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "service/sync/commit.h"
#include "service/sync/compaction.h"
#include "service/volumes/index_volume.h"
#include "service/sync/watch_start.h"
#include "tests/service/live_worker.h"
#include "tests/support/churn_script.h"

namespace vorna::service {
namespace {

using testing::LiveWorker;

// A reply without what differs between two workers over one tree: ids,
// generations and timings. Rows that tie in their sort key (case twins in
// path order too) may come in either order, so rows compare as sets.
Json comparable(Json j) {
  if (j.is_object()) {
    for (const char* key : {"id", "generation", "global_generation", "elapsed_ms", "newer"}) j.erase(key);
    for (auto& [key, value] : j.items()) value = comparable(value);
    if (j.contains("rows")) {
      std::vector<std::string> rows;
      for (const Json& row : j["rows"]) rows.push_back(row.dump());
      std::sort(rows.begin(), rows.end());
      j["rows"] = rows;
    }
  } else if (j.is_array()) {
    for (Json& value : j) value = comparable(value);
  }
  return j;
}

std::vector<std::string> requests(const std::string& root) {
  const std::string scope = Json(root).dump();
  return {R"({"id":1,"type":"search","sort":"path","limit":100000})",
          R"({"id":2,"type":"search","query":"a","sort":"size","desc":true,"limit":100000})",
          R"({"id":3,"type":"size","scope":)" + scope + "}",
          R"({"id":4,"type":"size","scope":)" + scope + R"(,"view":"folders"})"};
}

std::vector<Json> answers(WorkerState& state, const std::vector<std::string>& asked) {
  std::vector<Json> out;
  for (const std::string& r : asked) out.push_back(comparable(Json::parse(handle_request_bytes(state, r))));
  return out;
}

// What a worker that collects the tree now answers.
std::vector<Json> fresh_answers(const std::string& root, const std::vector<std::string>& asked) {
  auto answer = std::make_shared<testing::ProbeAnswer>();
  auto state = testing::scratch_worker(root, answer);
  engine::RegisterOptions options;
  if (!state->engine().register_volume(root, options)) return {};
  (void)refresh_query_view(*state);
  return answers(*state, asked);
}

class QuickSettings {
 public:
  QuickSettings() {
    ::setenv("VORNA_SYNC_QUIET_MS", "20", 1);
    ::setenv("VORNA_SYNC_MAX_WAIT_MS", "200", 1);
    ::setenv("VORNA_SYNC_MIN_INTERVAL_MS", "0", 1);
  }
  ~QuickSettings() {
    ::unsetenv("VORNA_SYNC_QUIET_MS");
    ::unsetenv("VORNA_SYNC_MAX_WAIT_MS");
    ::unsetenv("VORNA_SYNC_MIN_INTERVAL_MS");
  }
};

// Waits (up to a generous limit, for a loaded machine) until the worker
// answers as a fresh collection does; the differing answers otherwise.
std::string catch_up(WorkerState& state, const std::string& root) {
  const auto asked = requests(root);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto fresh = fresh_answers(root, asked);
    const auto live = answers(state, asked);
    if (live == fresh) return {};
    if (std::chrono::steady_clock::now() > limit) {
      std::string text;
      for (size_t i = 0; i < live.size(); ++i) {
        if (live[i] != fresh[i]) text += "live:  " + live[i].dump() + "\nfresh: " + fresh[i].dump() + "\n";
      }
      return text;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(SyncPipeline, ChangesOnDiskReachTheAnswers) {
  QuickSettings quick;
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LiveWorker w;
    testsupport::ChurnScript script(seed, w.root());
    engine::ChangeSet ignored;  // the watch reports the changes here
    for (int i = 0; i < 25; ++i) script.op(ignored);
    const size_t index = w.add_volume();
    index_and_watch_volume(w.state(), index);
    ASSERT_EQ(w.status(index).sync, SyncState::watching);

    // Every reply comes from one view: its rows are exactly its total.
    std::atomic<bool> done{false};
    std::atomic<uint64_t> torn{0};
    std::thread asker([&] {
      while (!done.load()) {
        const Json r = Json::parse(handle_request_bytes(*w.state(), requests(w.root())[0]));
        if (!r["ok"].get<bool>() || r["rows"].size() != r["total"].get<uint64_t>()) torn.fetch_add(1);
      }
    });

    int forced = 0;  // forced compactions that published
    for (int round = 0; round < 9; ++round) {
      if (round == 3 || round == 6) {
        // A forced fold of the layer into a new snapshot, then more changes
        // over it.
        const auto record = w.state()->find_sync_record(w.root());
        ASSERT_TRUE(record);
        // Refused when the sync thread published meanwhile (its own commit
        // or compaction); the answers must hold either way.
        if (compact_layer(*w.state(), w.root(), record->volume_id()).report) ++forced;
        const std::string diff = catch_up(*w.state(), w.root());
        if (!diff.empty()) {
          ADD_FAILURE() << "after the compaction before round " << round << ":\n" << diff;
          break;
        }
      }
      script.clear_log();
      for (int i = 0; i < 10; ++i) script.op(ignored);
      const std::string diff = catch_up(*w.state(), w.root());
      if (!diff.empty()) {
        ADD_FAILURE() << "round " << round << " after:\n" << script.log() << diff;
        break;
      }
    }
    EXPECT_GT(forced, 0);
    // A full re-collection through the same road.
    if (!HasFailure()) {
      const auto record = w.state()->find_sync_record(w.root());
      ASSERT_TRUE(record);
      const uint64_t rescans = w.status(index).rescans;
      enqueue_rescan(*record);
      for (int i = 0; i < 1500 && w.status(index).rescans == rescans; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(w.status(index).rescans, rescans + 1);
      EXPECT_EQ(catch_up(*w.state(), w.root()), "");
    }
    done = true;
    asker.join();
    EXPECT_EQ(torn.load(), 0u);
    stop_all_sync(*w.state());
    if (HasFailure()) return;
  }
}

// Changes far down a chain of the longest names: each names a path of
// 7.5 KiB, and hundreds of them are more than the change queue keeps as
// paths. They give way to the folders that hold them, and the answers are
// still those of a fresh collection, without collecting the volume again.
TEST(SyncPipeline, DeepChangesPastTheQueuesBoundStillReachTheAnswers) {
  LiveWorker w;
  // Longer than a path may be: made and changed by descriptors.
  const std::string name(255, 'd');
  ASSERT_EQ(::mkdir((w.root() + "top").c_str(), 0755), 0);
  platform::Fd deep(::open((w.root() + "top").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < 30 && deep; ++i) {
    ASSERT_EQ(::mkdirat(deep.get(), name.c_str(), 0755), 0);
    deep = platform::Fd(::openat(deep.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_TRUE(deep);
  const auto write = [&](const std::string& file, int flags, std::string_view text) {
    platform::Fd fd(::openat(deep.get(), file.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644));
    ASSERT_TRUE(fd) << file;
    ASSERT_EQ(::write(fd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  const size_t index = w.add_volume();
  index_and_watch_volume(w.state(), index);
  ASSERT_EQ(w.status(index).sync, SyncState::watching);
  // Waits (bounded, as a guard only) until `query` counts `want`, so that
  // the full comparison runs once the changes are in.
  const auto counted = [&](const std::string& query, uint64_t want) {
    const std::string asked = R"({"id":1,"type":"search","limit":1,"query":")" + query + "\"}";
    for (int i = 0; i < 1500; ++i) {
      if (Json::parse(handle_request_bytes(*w.state(), asked)).value("total", uint64_t{0}) == want) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };

  for (int i = 0; i < 400; ++i) write("f" + std::to_string(i), O_CREAT, "x");
  std::ofstream(w.root() + "top/near") << "y";
  counted("f", 400);
  EXPECT_EQ(catch_up(*w.state(), w.root()), "");
  for (int i = 0; i < 400; i += 2) ASSERT_EQ(::unlinkat(deep.get(), ("f" + std::to_string(i)).c_str(), 0), 0);
  for (int i = 1; i < 400; i += 4) write("f" + std::to_string(i), O_APPEND, "longer");
  ASSERT_EQ(::renameat(deep.get(), "f3", deep.get(), "renamed"), 0);
  counted("f", 199);
  EXPECT_EQ(catch_up(*w.state(), w.root()), "");
  // Folders full of files, removed: the folders the paths give way to are
  // gone when they are listed.
  for (int d = 0; d < 60; ++d) {
    const std::string sub = "s" + std::to_string(d);
    ASSERT_EQ(::mkdirat(deep.get(), sub.c_str(), 0755), 0);
    for (int i = 0; i < 12; ++i) write(sub + "/g" + std::to_string(i), O_CREAT, "z");
  }
  counted("g", 720);
  EXPECT_EQ(catch_up(*w.state(), w.root()), "");
  for (int d = 0; d < 60; ++d) {
    const std::string sub = "s" + std::to_string(d);
    for (int i = 0; i < 12; ++i) ASSERT_EQ(::unlinkat(deep.get(), (sub + "/g" + std::to_string(i)).c_str(), 0), 0);
    ASSERT_EQ(::unlinkat(deep.get(), sub.c_str(), AT_REMOVEDIR), 0);
  }
  counted("g", 0);
  EXPECT_EQ(catch_up(*w.state(), w.root()), "");
  EXPECT_EQ(w.status(index).rescans, 0u);
  stop_all_sync(*w.state());
}

// The volume's root folder is deleted and made again: its watch ends with
// an error while the root is a folder. The watch is started again and the
// volume collected once, with the new watch running.
TEST(SyncPipeline, AWatchEndedByAnErrorIsStartedAgainAndCollectedOnce) {
  QuickSettings quick;
  LiveWorker w;
  const size_t index = w.add_volume();
  index_and_watch_volume(w.state(), index);
  ASSERT_EQ(w.status(index).sync, SyncState::watching);
  const auto record = w.state()->find_sync_record(w.root());
  ASSERT_TRUE(record);
  std::string folder = w.root();
  folder.pop_back();
  ASSERT_EQ(::rmdir(folder.c_str()), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::ofstream(w.root() + "first.txt") << "x";

  auto shows = [&](const std::string& rel) {
    for (int i = 0; i < 1500; ++i) {
      const auto view = find_volume_view(w.state()->current_view()->views, *record);
      if (view && engine::lookup_path(*view->snapshot, *view->layer, rel)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  ASSERT_TRUE(shows("first.txt"));
  // A change made after that, once indexed, follows whatever re-collection
  // was asked for before it.
  std::ofstream(w.root() + "second.txt") << "x";
  EXPECT_TRUE(shows("second.txt"));
  // The file's own later records (its close) may still be applied once it
  // shows: the volume is back to watching once they are.
  for (int i = 0; i < 1500 && w.status(index).sync != SyncState::watching; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(w.status(index).sync, SyncState::watching);
  EXPECT_EQ(w.status(index).rescans, 1u);
  stop_all_sync(*w.state());
}

// A re-collection replaces the volume's snapshot; the view that held the
// old one is kept for paging, and must go once its time is over even when
// no request comes to prune it: an idle server would otherwise hold a
// whole old snapshot for good.
TEST(SyncPipeline, ASnapshotReplacedByARescanIsFreedWithoutARequest) {
  WorkerOptions options;
  options.retention_ms = 100;
  LiveWorker w(options);
  for (int i = 0; i < 20; ++i) std::ofstream(w.root() + "f" + std::to_string(i)) << "x";
  const size_t index = w.add_volume();
  index_and_watch_volume(w.state(), index);
  const auto record = w.state()->find_sync_record(w.status(index).mount);
  ASSERT_NE(record, nullptr);
  std::weak_ptr<const engine::Snapshot> old;
  std::weak_ptr<const engine::Layer> old_layer;
  {
    const auto before = find_volume_view(w.state()->current_view()->views, *record);
    ASSERT_TRUE(before.has_value());
    old = before->snapshot;
    old_layer = before->layer;
  }

  enqueue_rescan(*record);
  // Only the published state is read from here on: nothing that prunes.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!old.expired() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(old.expired());
  EXPECT_TRUE(old_layer.expired());
  EXPECT_EQ(w.status(index).rescans, 1u);
  stop_all_sync(*w.state());
}

// What a large batch allocated is freed in small blocks that stay with the
// heap until it is trimmed: once the sync thread is idle after one, the
// heap hands its free pages back, with no request and no view let go.
TEST(SyncPipeline, TheHeapIsTrimmedOnceALargeBatchIsApplied) {
  auto releases = std::make_shared<std::atomic<int>>(0);
  WorkerOptions options;
  options.retention_ms = 3600000;  // no kept view is let go meanwhile
  options.release_heap = [releases] { releases->fetch_add(1); };
  LiveWorker w(options);
  const size_t index = w.add_volume();
  index_and_watch_volume(w.state(), index);
  const int before = releases->load();
  // Made beside the volume and moved in: one batch of 5,001 events.
  const std::string outside = w.root() + "../many";
  ::mkdir(outside.c_str(), 0755);
  for (int i = 0; i < 5000; ++i) std::ofstream(outside + "/f" + std::to_string(i)) << "x";
  ASSERT_EQ(::rename(outside.c_str(), (w.root() + "many").c_str()), 0);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((w.status(index).entries < 5001 || releases->load() == before) &&
         std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(w.status(index).entries, 5001u);
  EXPECT_GT(releases->load(), before);
  stop_all_sync(*w.state());
}

}  // namespace
}  // namespace vorna::service
