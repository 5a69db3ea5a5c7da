// bench/layer_bench.cpp: registers a generated tree with the engine, then
// times what every change apply and every request pays: path lookups and
// child listings through a layer, the copy of a grown layer, and publishing
// while readers take the state.
//   layer_bench [entries]   (default 200000)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/engine.h"

using namespace vorna::engine;
using vorna::bench::Clock;
using vorna::bench::ms_since;

int main(int argc, char** argv) {
  const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200000;
  const auto tree = vorna::bench::register_fixture_tree(entries);
  if (!tree) return 1;
  Engine* const engine = tree->engine.get();
  const Registration& reg = tree->reg;
  const Snapshot& s = *reg.snapshot;
  std::printf("entries %u, registration %.1f ms (collect %.1f, build %.1f), %lu threads\n",
              s.entry_count(), reg.elapsed_ms, s.collect_ms, s.build_ms,
              static_cast<unsigned long>(reg.parallelism));

  // Relative paths of every entry, then each looked up again.
  const VolumeView view = engine->current()->views.at(0);
  const Layer& empty = *view.layer;
  std::vector<std::string> paths;
  paths.reserve(s.entry_count());
  auto t = Clock::now();
  for (uint32_t e = 1; e < s.entry_count(); ++e) paths.push_back(entry_rel_path(s, empty, EntryId{e}));
  std::printf("entry_rel_path  %.0f ns/entry\n", ms_since(t) * 1e6 / paths.size());
  t = Clock::now();
  size_t found = 0;
  for (const std::string& p : paths) found += lookup_path(s, empty, p).has_value();
  std::printf("lookup_path     %.0f ns/path (%zu of %zu found)\n", ms_since(t) * 1e6 / paths.size(), found,
              paths.size());
  t = Clock::now();
  size_t listed = 0;
  for (uint32_t e = 0; e < s.entry_count(); ++e) {
    if (s.entries[e].is_dir) listed += list_children(s, empty, EntryId{e}).size();
  }
  std::printf("list_children   %.0f ns/child\n", ms_since(t) * 1e6 / listed);

  // A layer that removed a tenth of the tree and added as many entries back.
  Layer grown = empty;
  EditTally tally;
  const uint32_t step = 10;
  for (uint32_t e = 1; e < s.entry_count(); e += step) {
    if (!grown.is_removed(EntryId{e})) remove_subtree(grown, s, EntryId{e}, tally);
  }
  for (uint32_t i = 0; i < s.entry_count() / step; ++i) {
    NewEntry n;
    n.name = paths[i].substr(paths[i].rfind('/') + 1);
    n.size = i;
    add_entry(grown, root_entry, n, false, tally);
  }
  t = Clock::now();
  constexpr int copies = 20;
  for (int i = 0; i < copies; ++i) {
    Layer copy = grown;
    if (copy.live_added == 0) std::abort();
  }
  std::printf("layer copy      %.2f ms (%u added, %u dead)\n", ms_since(t) / copies, grown.live_added,
              grown.dead_count);

  // Publishing while four readers take the state.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        n += engine->current()->views.size();
      }
      reads += n;
    });
  }
  const auto shared = std::make_shared<const Layer>(std::move(grown));
  constexpr int publishes = 20000;
  t = Clock::now();
  for (int i = 0; i < publishes; ++i) {
    if (!engine->publish_layer(view.snapshot, shared)) std::abort();
  }
  const double publish_ms = ms_since(t);
  stop = true;
  for (std::thread& r : readers) r.join();
  std::printf("publish_layer   %.2f us each with 4 readers; %.1f M reads/s\n",
              publish_ms * 1000 / publishes, reads.load() / publish_ms / 1000);
  return 0;
}
