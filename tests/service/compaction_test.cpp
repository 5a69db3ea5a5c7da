/*
 * Exercises compaction of a volume's layer over a TestIndex or a bare WorkerState.
 * compaction_reason tells, for a root and a volume id, why the current layer needs folding.
 * compact_layer folds that layer, publishes the result under the next generation, and returns a
 * report, an entry count and a not_before time taken from compaction_backoff. A refused publish, a
 * cancel flag or a stop flag yields no report and publishes nothing, yet still sets not_before; an
 * unmatched volume sets neither. The report also serializes to JSON for replies.
 */
#include "service/sync/compaction.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "engine/layer.h"
#include "tests/service/fixture_volumes.h"
#include "tests/service/test_index.h"

namespace vorna::service {
namespace {

using namespace std::chrono_literals;
using testing::TestIndex;

// /vol/ (volume 1) with a file added and one removed, the layer marked as
// holding a hard link.
uint64_t publish_changed_vol(TestIndex& index) {
  // Publishes the fixture volume with id 1; the generation the edit returns becomes the tests' g0.
  index.publish(testing::vol_volume(), 1);
  return index.edit("/vol/", [](engine::Layer& l, const engine::Snapshot& s) {
    testing::add_file(l, s, *engine::lookup_path(s, l, "docs"), "new.txt", 7);
    testing::remove_path(l, s, "docs/big.bin");
    // With this flag set, compaction_reason reports CompactReason::hardlink.
    l.needs_compaction = true;
  });
}

TEST(Compaction, PublishesTheFoldedVolumeUnderTheNextGeneration) {
  TestIndex index;
  const uint64_t g0 = publish_changed_vol(index);
  // The volume is its root and its id together, roots compared exactly.
  EXPECT_EQ(compaction_reason(index.state(), "/vol/", 1), engine::CompactReason::hardlink);
  // A missing trailing slash still matches, but letter case is not folded, and the id must match
  // too.
  EXPECT_EQ(compaction_reason(index.state(), "/vol", 1), engine::CompactReason::hardlink);
  EXPECT_EQ(compaction_reason(index.state(), "/VOL/", 1), std::nullopt);
  EXPECT_EQ(compaction_reason(index.state(), "/vol/", 2), std::nullopt);
  // Compacting an unmatched volume sets no back-off time.
  EXPECT_FALSE(compact_layer(index.state(), "/vol/", 2).not_before.has_value());

  // The expected not_before below is built from this reading.
  const auto now = index.state().monotonic_now();
  const Compaction c = compact_layer(index.state(), "/vol/", 1);
  ASSERT_TRUE(c.report.has_value());
  EXPECT_EQ(c.report->generation, g0 + 1);
  EXPECT_EQ(c.report->reason, engine::CompactReason::hardlink);
  // The edit added one file and removed one.
  EXPECT_EQ(c.report->delta_added, 1u);
  EXPECT_EQ(c.report->delta_dead, 1u);
  // Ten seconds at least, longer only when the fold itself was slow (a
  // loaded machine or a sanitizer build).
  EXPECT_EQ(c.not_before, now + compaction_backoff(c.report->total_ms));
  EXPECT_GE(*c.not_before, now + 10s);

  const auto state = index.engine().current();
  ASSERT_EQ(state->views.size(), 1u);
  const engine::VolumeView& v = state->views[0];
  EXPECT_EQ(v.generation, g0 + 1);
  // The fold leaves the new layer with nothing added or dead and no compaction pending.
  EXPECT_EQ(v.layer->live_added + v.layer->dead_count, 0u);
  EXPECT_FALSE(v.layer->needs_compaction);
  // The entry count is the folders plus files of the folded snapshot.
  EXPECT_EQ(c.entries, v.snapshot->files + v.snapshot->dirs);
  EXPECT_EQ(c.entries, 10u);  // 4 folders and 6 files
  EXPECT_EQ(index.state().current_view()->generation, g0 + 1);
  // After the fold, nothing remains to compact.
  EXPECT_EQ(compaction_reason(index.state(), "/vol/", 1), std::nullopt);
  // Requests read the folded volume.
  const auto found = index.request(R"({"id":1,"type":"search","query":"new.txt"})");
  EXPECT_EQ(found["total"], 1) << found.dump();
  EXPECT_EQ(index.request(R"({"id":2,"type":"search","query":"big.bin"})")["total"], 0);
}

TEST(Compaction, ARefusedPublishStillSetsTheBackOff) {
  // Room for the volume's publish; the compaction's has none.
  auto created = create_worker_state(100, 101, {});
  ASSERT_TRUE(created.has_value());
  WorkerState& state = **created;
  testing::HandVolume hv("/vol/");
  hv.file(0, "a");
  auto snapshot = std::make_shared<const engine::Snapshot>(engine::build_snapshot(hv.take(), 1));
  // A layer over the snapshot, flagged so that it qualifies for compaction.
  engine::Layer l = *engine::Layer::create(snapshot).layer;
  l.needs_compaction = true;
  ASSERT_TRUE(state.engine()
                  .publish_layer(snapshot, std::make_shared<const engine::Layer>(std::move(l)))
                  .has_value());

  const auto now = state.monotonic_now();
  const Compaction c = compact_layer(state, "/vol/", 1);
  // The refused publish gives no report, yet the back-off is still set.
  EXPECT_FALSE(c.report.has_value());
  ASSERT_TRUE(c.not_before.has_value());
  EXPECT_GE(*c.not_before, now + 10s);
  // The generation stays 101 and the view still holds the original snapshot, so the failure
  // published nothing.
  EXPECT_TRUE(state.engine().exhausted());
  EXPECT_EQ(state.engine().current()->generation, 101u);
  EXPECT_EQ(state.engine().current()->views[0].snapshot, snapshot);
}

TEST(Compaction, ACancelledOrStoppedCompactionPublishesNothing) {
  for (const bool by_cancel : {true, false}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "stop");
    TestIndex index;
    const uint64_t g0 = publish_changed_vol(index);
    // Exactly one flag is set before the call.
    std::atomic<bool> cancel{by_cancel}, stop{!by_cancel};
    const Compaction c = compact_layer(index.state(), "/vol/", 1, {&cancel, &stop});
    EXPECT_FALSE(c.report.has_value());
    EXPECT_TRUE(c.not_before.has_value());
    EXPECT_EQ(index.engine().current()->generation, g0);
    // The layer is unfolded and still counts its one added file.
    EXPECT_EQ(index.engine().current()->views[0].layer->live_added, 1u);
  }
}

TEST(Compaction, BackOffIsAHundredTimesTheDurationAndAtLeastTenSeconds) {
  struct Row {
    double total_ms;
    std::chrono::milliseconds wait;
  };
  // 50 ms would give 5 s, raised to the 10 s floor. 1000 ms gives 100 s, and 2500.5 ms gives
  // 250050 ms, so the half millisecond counts. Negative and NaN durations fall to the floor.
  const Row rows[] = {{0, 10s},      {50, 10s},  {100, 10s},
                      {1000, 100s},  {2500.5, 250050ms},
                      {-5, 10s},     {std::nan(""), 10s}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.total_ms);
    EXPECT_EQ(compaction_backoff(r.total_ms), r.wait);
  }
  EXPECT_GT(compaction_backoff(1e300), 1000h);  // saturates, never wraps
}

TEST(Compaction, ReportJson) {
  CompactionReport r;
  r.at_ms = 1700000000000;
  r.generation = 12;
  r.reason = engine::CompactReason::added;
  r.delta_added = 20000;
  r.delta_dead = 3;
  r.materialize_ms = 1.5;
  r.total_ms = std::nan("");
  r.private_mb = 64.25;
  // Keys come out sorted by name, the private figure is named private_mb_old_and_new, and a NaN
  // total_ms becomes null.
  EXPECT_EQ(serialize_reply(compaction_report_json(r)),
            R"({"at_ms":1700000000000,"delta_added":20000,"delta_dead":3,"generation":12,)"
            R"("materialize_ms":1.5,"private_mb_old_and_new":64.25,"reason":"added","total_ms":null})");
}

}  // namespace
}  // namespace vorna::service
