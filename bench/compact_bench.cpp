// bench/compact_bench.cpp: what folding a grown change layer costs. Builds a
// generated tree on disk, registers it, applies a batch that adds about
// 20,000 entries and removes some folders, then compacts the layer through
// the worker (walk, snapshot build, publish, query view), next to the
// baseline of collecting the changed tree afresh and building its snapshot,
// which is what a full re-collection pays for the same result. Peak memory
// is VmHWM above the resident size at each step's start (reset through
// /proc/self/clear_refs where the kernel allows it).
//   compact_bench [entries]   (default 1000000)
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/apply.h"
#include "engine/compact.h"
#include "engine/engine.h"
#include "platform/heap.h"
#include "service/sync/compaction.h"
#include "service/worker/query_views.h"
#include "service/worker/worker.h"
#include "tests/support/fixture_tree.h"

namespace {

using namespace vorna::engine;
using vorna::bench::Clock;
using vorna::bench::status_bytes;
using vorna::bench::touch;

struct Step {
  double ms = 0;
  double peak_mb = 0;  // VmHWM above the resident size at the start
};

template <class Fn>
Step measure(Fn&& fn) {
  const bool reset = vorna::bench::reset_peak_rss();
  const uint64_t rss = status_bytes("VmRSS");
  const uint64_t hwm_before = status_bytes("VmHWM");
  const auto start = Clock::now();
  fn();
  Step s;
  s.ms = vorna::bench::ms_since(start);
  const uint64_t hwm = status_bytes("VmHWM");
  s.peak_mb = (hwm > rss && (reset || hwm > hwm_before) ? static_cast<double>(hwm - rss) : 0) /
              1048576.0;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  vorna::platform::limit_heap_retention();
  const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  if (entries == 0) {
    std::fprintf(stderr, "usage: compact_bench [entries]\n");
    return 2;
  }
  const auto tree = vorna::bench::register_fixture_tree(entries);
  if (!tree) return 1;
  std::unique_ptr<Engine> engine = std::move(tree->engine);
  const std::string& root = tree->root;
  const Registration& reg = tree->reg;
  const CollectionJob& job = tree->job;

  // The change: 200 new folders of 100 files, and the first folders of the
  // root removed until some 20,000 base entries are gone.
  const VolumeView view = engine->current()->views.at(0);
  const Snapshot& s = *view.snapshot;
  ChangeSet changes;
  ::mkdir((root + "zq-new").c_str(), 0755);
  for (int d = 0; d < 200; ++d) {
    const std::string dir = "zq-new/d" + std::to_string(d);
    ::mkdir((root + dir).c_str(), 0755);
    for (int f = 0; f < 100; ++f) {
      if (!touch(root + dir + "/f" + std::to_string(f), f)) return 1;
    }
  }
  changes.add_path("zq-new");
  // Removed: small folders spread over the tree, none inside another.
  uint64_t removing = 0;
  for (uint32_t pos = 1; pos < s.entry_count() && removing < 20000;) {
    const EntryId e = s.preorder[pos];
    const uint32_t size = s.subtree_end[to_index(e)] - pos;
    if (!s.entry(e).is_dir || size > 200 || pos % 7 != 0) {
      ++pos;
      continue;
    }
    const std::string rel = entry_disk_rel_path(s, *view.layer, e);
    vorna::testsupport::remove_tree(root + rel);
    changes.add_path(rel);
    removing += size;
    pos += size;
  }
  const ApplyOutcome applied = apply_changes(view.snapshot, view.layer, changes, job, engine->budget());
  if (applied.cancelled || !engine->publish_layer(applied.view.snapshot, applied.view.layer)) return 1;
  const Layer& l = *applied.view.layer;
  std::printf("entries %u; layer: %u added, %u removed; reason %s\n", s.entry_count(),
              l.live_added, l.dead_count,
              compaction_reason(s, l) ? std::string(compact_reason_text(*compaction_reason(s, l))).c_str()
                                      : "none");

  auto state = vorna::service::WorkerState::create(std::move(engine));
  vorna::service::Compaction compaction;
  const Step compact = measure([&] {
    compaction = vorna::service::compact_layer(*state, root, reg.volume.volume_id);
  });
  vorna::service::wait_for_warmups(*state);
  if (!compaction.report) {
    std::fprintf(stderr, "compaction published nothing\n");
    return 1;
  }

  // Baseline: the same tree collected afresh and built into a snapshot,
  // while the index is held as it would be.
  uint64_t fresh_entries = 0;
  const Step fresh = measure([&] {
    CollectedVolume collected = collect_volume(root, job, state->engine().budget());
    const Snapshot built = build_snapshot(std::move(collected), reg.volume.volume_id);
    fresh_entries = built.entry_count();
  });

  std::printf("compaction: %.0f ms (walk and build %.0f ms), peak +%.0f MB; %lu entries\n",
              compaction.report->total_ms, compaction.report->materialize_ms, compact.peak_mb,
              static_cast<unsigned long>(compaction.entries + 1));
  std::printf("baseline, fresh collection + snapshot build: %.0f ms, peak +%.0f MB; %lu entries\n",
              fresh.ms, fresh.peak_mb, static_cast<unsigned long>(fresh_entries));
  std::printf("compaction / baseline: time %.2fx, peak memory %.2fx\n",
              compaction.report->total_ms / fresh.ms, compact.peak_mb / fresh.peak_mb);
  return 0;
}
