// bench/apply_bench.cpp: what keeping a large index current costs. Builds a
// generated tree on disk, registers it, then times change batches from the
// change on disk to a published state whose search finds it (apply, publish,
// query view, search; the sync loop's quiet period is not part of it), next
// to the baseline of collecting the whole volume again, which is what a
// rescan pays for the same change.
//   apply_bench [entries] [chain depth]   (defaults 1000000 and 3000)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/apply.h"
#include "engine/compact.h"
#include "engine/engine.h"
#include "engine/search.h"

namespace {

using namespace vorna::engine;
using vorna::bench::Clock;
using vorna::bench::ms_since;
using vorna::bench::touch;

struct Timed {
  ApplyOutcome out;
  double total_ms = 0;
  uint64_t found = 0;
};

// Applies, publishes, and searches for `name` in the published state.
Timed apply_and_find(Engine& engine, const VolumeView& view, const ChangeSet& changes,
                     const CollectionJob& job, const std::string& name) {
  Timed t;
  const auto start = Clock::now();
  t.out = apply_changes(view.snapshot, view.layer, changes, job, engine.budget());
  if (!engine.publish_layer(t.out.view.snapshot, t.out.view.layer)) std::abort();
  const auto qv = build_query_view(*engine.current());
  SearchRequest req;
  req.query = name;
  req.limit = 10;
  t.found = run_search(*qv, req).total;
  t.total_ms = ms_since(start);
  t.out.view = engine.current()->views.at(0);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const uint64_t chain_depth = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 3000;
  if (entries == 0) {
    std::fprintf(stderr, "usage: apply_bench [entries] [chain depth]\n");
    return 2;
  }
  const auto tree = vorna::bench::register_fixture_tree(entries);
  if (!tree) return 1;
  Engine* const engine = tree->engine.get();
  const std::string& root = tree->root;
  const CollectionJob& job = tree->job;
  const double collect_ms = tree->register_ms;
  const Snapshot& s = *tree->reg.snapshot;
  std::printf("entries %u; baseline: full collection %.0f ms (%lu threads)\n", s.entry_count(),
              collect_ms, static_cast<unsigned long>(tree->reg.parallelism));

  // Folders of the snapshot, by path, readable and writable.
  std::vector<std::string> folders;
  const Layer empty(s.entry_count());
  for (uint32_t e = 1; e < s.entry_count(); ++e) {
    if (s.entries[e].is_dir && !(s.entries[e].flags & 0x07)) {
      std::string rel = entry_disk_rel_path(s, empty, EntryId{e});
      if (::access((root + rel).c_str(), W_OK | X_OK) == 0) folders.push_back(std::move(rel));
    }
  }
  if (folders.size() < 1000) {
    std::fprintf(stderr, "too few folders (%zu)\n", folders.size());
    return 1;
  }

  // 1. One created file, each time in another folder.
  VolumeView view = engine->current()->views.at(0);
  std::vector<double> one;
  uint64_t misses = 0;
  for (int i = 0; i < 31; ++i) {
    const std::string name = "zq-single-" + std::to_string(i) + ".txt";
    const std::string rel = folders[(i * 7919u) % folders.size()] + "/" + name;
    if (!touch(root + rel, 100)) return 1;
    Timed t = apply_and_find(*engine, view, ChangeSet{{rel}, {}, {}}, job, name);
    misses += t.found == 1 ? 0 : 1;
    one.push_back(t.total_ms);
    view = t.out.view;
  }
  std::printf("one created file -> found by search: median %.2f ms (target < 20), %.0fx faster "
              "than the baseline; %lu not found\n",
              median(one), collect_ms / median(one), static_cast<unsigned long>(misses));

  // 2. 10,000 changes over 1,000 folders.
  ChangeSet batch;
  for (int f = 0; f < 1000; ++f) {
    const std::string& dir = folders[(f * 104729u) % folders.size()];
    for (int k = 0; k < 10; ++k) {
      std::string rel = dir + "/zq-batch-" + std::to_string(f) + "-" + std::to_string(k);
      if (!touch(root + rel, k * 100)) return 1;
      batch.add_path(rel);
    }
  }
  const uint64_t before_bytes = view.layer->memory();
  const uint32_t before_added = view.layer->live_added;
  Timed t = apply_and_find(*engine, view, batch, job, "zq-batch-999-9");
  std::printf("10,000 changes in 1,000 folders: %.0f ms (target < 1000; apply %.0f, io %.0f), "
              "%lu folders listed, found %lu\n",
              t.total_ms, t.out.apply_ms, t.out.io_ms, static_cast<unsigned long>(t.out.relisted_dirs),
              static_cast<unsigned long>(t.found));
  const uint32_t grown = t.out.view.layer->live_added - before_added;
  std::printf("layer: %.0f bytes per changed entry (%u entries added, %.1f MB in all)\n",
              static_cast<double>(t.out.view.layer->memory() - before_bytes) / grown, grown,
              t.out.view.layer->memory() / 1e6);
  view = t.out.view;

  // 3. 10,000 new files in one folder: the folder's children are indexed
  // once per batch, not once per path.
  const std::string big = folders[0] + "/zq-big";
  ::mkdir((root + big).c_str(), 0755);
  Timed made = apply_and_find(*engine, view, ChangeSet{{big}, {}, {}}, job, "zq-big");
  view = made.out.view;
  ChangeSet many;
  for (int k = 0; k < 10000; ++k) {
    std::string rel = big + "/f" + std::to_string(k);
    if (!touch(root + rel, 1)) return 1;
    many.add_path(rel);
  }
  t = apply_and_find(*engine, view, many, job, "zq-big");
  std::printf("10,000 new files in one folder: %.0f ms (apply %.0f), %lu folders listed\n",
              t.total_ms, t.out.apply_ms, static_cast<unsigned long>(t.out.relisted_dirs));
  view = t.out.view;
  for (int k = 0; k < 10000; k += 1) touch(root + many.tree.path(many.paths[k]), 2);
  t = apply_and_find(*engine, view, many, job, "zq-big");
  std::printf("10,000 changed files in that folder of 10,000: %.0f ms (apply %.0f)\n", t.total_ms,
              t.out.apply_ms);
  view = t.out.view;

  // 4. 10,000 new folders of one file each, in one folder, reported as the
  // watch reports them (each folder, then what its listing showed).
  const std::string wide = folders[1] + "/zq-wide";
  ::mkdir((root + wide).c_str(), 0755);
  view = apply_and_find(*engine, view, ChangeSet{{wide}, {}, {}}, job, "zq-wide").out.view;
  ChangeSet spread;
  for (int k = 0; k < 10000; ++k) {
    std::string dir = wide + "/d" + std::to_string(k);
    ::mkdir((root + dir).c_str(), 0755);
    std::string file = dir + "/zq-spread-" + std::to_string(k);
    if (!touch(root + file, 10)) return 1;
    spread.add_path(dir);
    spread.add_path(file);
  }
  t = apply_and_find(*engine, view, spread, job, "zq-spread-9999");
  std::printf("10,000 new folders of one file each: %.0f ms (target <= 300; apply %.0f, io %.0f), "
              "%lu folders listed, %lu collected, found %lu\n",
              t.total_ms, t.out.apply_ms, t.out.io_ms, static_cast<unsigned long>(t.out.relisted_dirs),
              static_cast<unsigned long>(t.out.new_subtrees), static_cast<unsigned long>(t.found));
  view = t.out.view;

  // 5. A chain of nested folders with 40-byte names made at once, and a
  // file elsewhere in the same batch.
  if (chain_depth > 0) {
    const std::string name(40, 'c');
    std::string at = folders[2];
    ChangeSet chain;
    const int base = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int dir = ::openat(base, at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(base);
    for (uint64_t d = 0; d < chain_depth && dir >= 0; ++d) {
      if (::mkdirat(dir, name.c_str(), 0755) != 0) return 1;
      const int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(dir);
      dir = next;
      at += "/" + name;
      chain.add_path(at);
    }
    if (dir >= 0) ::close(dir);
    const std::string lone = folders[3] + "/zq-after-chain";
    if (!touch(root + lone, 1)) return 1;
    chain.add_path(lone);
    t = apply_and_find(*engine, view, chain, job, "zq-after-chain");
    std::printf("a chain of %lu nested folders and a file elsewhere: %.0f ms (apply %.0f, io %.0f), "
                "%lu folders listed, %lu entries added, found %lu\n",
                static_cast<unsigned long>(chain_depth), t.total_ms, t.out.apply_ms, t.out.io_ms,
                static_cast<unsigned long>(t.out.relisted_dirs),
                static_cast<unsigned long>(t.out.added_nodes), static_cast<unsigned long>(t.found));
  }
  return 0;
}
