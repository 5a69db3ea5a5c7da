// bench/snapshot_bench.cpp: collection and build time, bytes per entry and
// sort-order times of a 1,000,000-entry snapshot.
//
//   snapshot_bench [entries] [--synthetic] [--tree DIR]
//
// By default makes the fixture tree of `entries` names (1,000,000) in a
// temporary folder, removed at the end; --tree DIR collects the folder DIR
// as it is instead and never writes into it (fixture_tree_bench or
// collect_bench make such a tree). Collection runs six walking threads (the
// service's degree for solid-state disks) with six folder reads at once
// allowed on the tree's disks. Then the snapshot is built.
// --synthetic skips the disk and builds a CollectedVolume in memory shaped
// like a home folder (folders of about 16 entries, up to twelve levels
// deep, 5% non-ASCII names, 1% hard links, some unknown sizes). Reports
// the collection and the build, the arrays' bytes per entry beside the
// measured resident-memory growth and the build's peak (VmHWM), and the
// Name, Size, Path and Mtime orders next to a plain std::sort of the same keys.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "bench/bench_support.h"
#include "engine/collect.h"
#include "engine/key_feed.h"
#include "engine/parallel.h"
#include "engine/snapshot.h"
#include "engine/volume.h"
#include "platform/heap.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/plain_names.h"

namespace {

using vorna::engine::CollectedEntry;
using vorna::engine::CollectedVolume;
using vorna::engine::EntryId;
using vorna::engine::FolderBatch;
using vorna::engine::Snapshot;
using vorna::engine::SortKey;

using vorna::bench::Clock;
using vorna::bench::collect_tree;
using vorna::bench::ms_since;
using vorna::bench::reset_peak_rss;

uint64_t rss_bytes() { return vorna::bench::status_bytes("VmRSS"); }

// VmHWM of this process in bytes: the most resident memory since start or
// since the last reset_peak_rss.
uint64_t peak_rss_bytes() { return vorna::bench::status_bytes("VmHWM"); }

CollectedVolume synthetic_volume(uint32_t target) {
  std::mt19937_64 rng(42);
  static const char* const words[] = {"report", "Photo", "notes", "Budget", "draft",  "IMG",
                                      "backup", "src",   "Test",  "main",   "config", "README"};
  static const char* const exts[] = {".txt", ".jpg", ".cpp", ".h", ".pdf", ".JPG", "", ".tar.gz"};
  static const char* const accented[] = {"Caf\u00e9", "\u00dcbersicht", "stra\u00dfe",
                                         "\ud55c\uae00", "\u03a3\u03b7\u03bc"};
  CollectedVolume v;
  v.root = "/bench/";
  v.folder_count = 1;
  v.threads = 6;
  std::vector<uint32_t> depth_of{0};
  uint32_t made = 0;
  uint64_t next_inode = 1000;
  std::vector<uint64_t> linkable;
  // Breadth-first: the batch of folder f is made when f is reached, after
  // its parent's batch.
  for (uint32_t f = 0; f < v.folder_count && made < target; ++f) {
    FolderBatch b;
    b.folder_id = f;
    const uint32_t n = 8 + static_cast<uint32_t>(rng() % 17);
    for (uint32_t i = 0; i < n && made < target; ++i, ++made) {
      CollectedEntry e;
      char name[64];
      const bool dir = depth_of[f] < 12 && rng() % 6 == 0;
      const int len = std::snprintf(name, sizeof name, "%s_%u%s",
                                    rng() % 20 == 0 ? accented[rng() % 5] : words[rng() % 12],
                                    static_cast<unsigned>(rng() % 100000),
                                    dir ? "" : exts[rng() % 8]);
      e.name_offset = static_cast<uint32_t>(b.names.size());
      e.name_len = static_cast<uint32_t>(len);
      b.names.append(name, static_cast<size_t>(len));
      e.mtime = 133000000000000000ULL + rng() % 10000000000000ULL;
      e.file_id = next_inode++;
      if (dir) {
        e.is_dir = 1;
        e.attributes = vorna::engine::attr_directory;
        e.folder_id = v.folder_count++;
        depth_of.push_back(depth_of[f] + 1);
      } else {
        e.size = rng() % 50 == 0 ? vorna::engine::unknown_u64 : rng() % 10000000;
        e.allocated = (e.size + 4095) / 4096 * 4096;
        if (!linkable.empty() && rng() % 100 == 0) e.file_id = linkable[rng() % linkable.size()];
        if (rng() % 10 == 0) linkable.push_back(e.file_id);
      }
      b.entries.push_back(e);
    }
    v.batches.push_back(std::move(b));
  }
  return v;
}

template <class F>
double time_ms(F&& f) {
  const auto t = Clock::now();
  f();
  return ms_since(t);
}

}  // namespace

int main(int argc, char** argv) {
  // As the service does at start: freed heap tops go back to the system.
  vorna::platform::limit_heap_retention();
  uint32_t target = 1'000'000;
  bool synthetic = false;
  std::string tree_dir;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--synthetic") {
      synthetic = true;
    } else if (arg == "--tree" && i + 1 < argc) {
      tree_dir = argv[++i];
    } else {
      target = static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10));
    }
  }

  std::optional<vorna::testsupport::TempDir> temp;
  if (!synthetic && !tree_dir.empty()) {
    // A tree of the caller's: only read, never made, stamped or changed.
    struct stat st{};
    if (::stat(tree_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "--tree %s: not a folder\n", tree_dir.c_str());
      return 2;
    }
    std::printf("fixture tree: collecting %s as it is\n", tree_dir.c_str());
  } else if (!synthetic) {
    temp.emplace();
    tree_dir = temp->path() + "/tree";
    vorna::testsupport::FixtureOptions opt;
    opt.entries = target;
    const double ms = time_ms([&] {
      auto made = vorna::testsupport::build_fixture_tree(tree_dir, opt);
      if (!made) {
        std::fprintf(stderr, "fixture tree: %s failed: %s\n", made.error().call.data(),
                     std::strerror(made.error().err));
        std::exit(1);
      }
      std::printf("fixture tree: %lu folders, %lu files (%lu hard links), %lu symlinks\n",
                  made->folders, made->files, made->hard_links, made->symlinks);
    });
    std::printf("fixture tree: made in %.0f ms at %s\n", ms, tree_dir.c_str());
  }

  vorna::platform::release_free_heap();
  const uint64_t rss_start = rss_bytes();

  const auto gen_started = Clock::now();
  CollectedVolume volume;
  constexpr uint64_t degree = 6;
  if (synthetic) {
    volume = synthetic_volume(target);
  } else {
    volume = collect_tree(tree_dir, degree);
  }
  const double gen_ms = ms_since(gen_started);
  const uint64_t rss_with_volume = rss_bytes();
  const bool peak_reset = reset_peak_rss();

  const auto build_started = Clock::now();
  Snapshot s = vorna::engine::build_snapshot(std::move(volume), 1);
  const double build_ms = ms_since(build_started);
  const uint64_t rss_after_build = rss_bytes();
  const uint64_t peak_build = peak_rss_bytes();
  vorna::platform::release_free_heap();  // the consumed volume's small chunks
  const uint64_t rss_after = rss_bytes();

  const double n = s.entry_count();
  const auto m = s.memory();
  std::printf("entries %u (files %lu, dirs %lu, extra links %lu), threads %u\n", s.entry_count(),
              s.files, s.dirs, s.extra_links, std::thread::hardware_concurrency());
  const std::string how = synthetic ? "synthetic in memory"
                                    : "collect_volume, " + std::to_string(degree) + " threads, warm cache";
  std::printf("collection: %s, %.1f ms (volume ~%.1f MB resident)\n", how.c_str(), gen_ms,
              (rss_with_volume - rss_start) / 1e6);
  std::printf("build_snapshot: %.1f ms (build_ms %.1f) = %.0f%% of the collection\n", build_ms,
              s.build_ms, 100.0 * build_ms / gen_ms);
  std::printf("arrays bytes/entry: names %.1f keys %.1f entries %.1f objects %.1f aggs %.1f "
              "ranks %.1f raw %.1f = %.1f (%.1f MB)\n",
              m.names / n, m.keys / n, m.entries / n, m.objects / n, m.aggs / n, m.ranks / n,
              m.raw_names / n, m.total() / n, m.total() / 1e6);
  const double growth = static_cast<double>(rss_after) - static_cast<double>(rss_start);
  std::printf("RSS: start %.1f MB, with volume %.1f MB, after build %.1f MB, after trimming "
              "%.1f MB; growth %.1f bytes/entry = %.1f%% of the arrays\n",
              rss_start / 1e6, rss_with_volume / 1e6, rss_after_build / 1e6, rss_after / 1e6,
              growth / n, 100.0 * growth / static_cast<double>(m.total()));
  const double peak = static_cast<double>(peak_build) - static_cast<double>(rss_start);
  std::printf("peak RSS during the build: %.1f MB above start = %.2fx the arrays%s\n", peak / 1e6,
              peak / static_cast<double>(m.total()),
              peak_reset ? "" : " (peak not reset: it covers the collection too)");

  for (SortKey key : {SortKey::Name, SortKey::Size, SortKey::Path, SortKey::Mtime}) {
    static const char* const names[] = {"Name", "Size", "Path", "Mtime"};
    const double ms = time_ms([&] { (void)vorna::engine::sort_order(s, key, false); });
    std::printf("sort_order %-5s ascending: %.1f ms\n", names[static_cast<int>(key)], ms);
  }
  {
    std::vector<EntryId> ids(s.entry_count() - 1);
    for (uint32_t e = 1; e < s.entry_count(); ++e) ids[e - 1] = EntryId{e};
    auto less = [&](EntryId a, EntryId b) {
      const int c = s.key(a).compare(s.key(b));
      return c != 0 ? c < 0 : s.rank[vorna::engine::to_index(a)] < s.rank[vorna::engine::to_index(b)];
    };
    std::vector<EntryId> copy = ids;
    const double plain = time_ms([&] { std::sort(copy.begin(), copy.end(), less); });
    copy = ids;
    const double parallel = time_ms([&] { vorna::engine::par::sort(copy.begin(), copy.end(), less); });
    const bool same = copy == *vorna::engine::sort_order(s, SortKey::Name, false);
    std::printf("plain sort of the same keys: std::sort %.1f ms, par::sort %.1f ms "
                "(same order: %s)\n",
                plain, parallel, same ? "yes" : "NO");
  }
  {
    const vorna::testsupport::PlainNames p = vorna::testsupport::plain_names(s);
    const double one = time_ms([&] { (void)vorna::engine::build_key_table(p.entries, p.names, 1); });
    const double many = time_ms([&] { (void)vorna::engine::build_key_table(p.entries, p.names); });
    uint64_t ascii = 0;
    for (uint32_t e = 1; e < s.entry_count(); ++e) {
      const std::string_view name = s.name(EntryId{e});
      ascii += std::all_of(name.begin(), name.end(), [](char c) { return c >= 0; });
    }
    std::printf("key table alone: one thread %.1f ms, parallel %.1f ms (%.1f%% ASCII names)\n", one,
                many, 100.0 * ascii / n);
  }
  const auto m2 = s.memory();
  std::printf("with four orders: perms %.1f bytes/entry, total %.1f bytes/entry\n", m2.perms / n,
              m2.total() / n);
  // What stays after the snapshot is gone: heap pages the collection left
  // behind, thread stacks, pools. Counted in the growth above, not in the
  // snapshot.
  { Snapshot gone = std::move(s); }
  vorna::platform::release_free_heap();
  const double left = static_cast<double>(rss_bytes()) - static_cast<double>(rss_start);
  std::printf("RSS left above start once the snapshot is freed: %.1f MB; growth without it %.1f "
              "bytes/entry = %.1f%% of the arrays\n",
              left / 1e6, (growth - left) / n, 100.0 * (growth - left) / static_cast<double>(m.total()));

  // The build as start-up meets it: every batch's names normalised while
  // the walk went on (a KeyFeed told of each batch, worked off here before
  // the clock starts), against the build that normalises them itself, in
  // pairs on copies of one volume.
  {
    const CollectedVolume again = synthetic ? synthetic_volume(target) : collect_tree(tree_dir, degree);
    std::vector<double> plain_ms, fed_ms;
    for (int pair = 0; pair < 3; ++pair) {
      Snapshot built;
      CollectedVolume a = again;
      plain_ms.push_back(time_ms([&] { built = vorna::engine::build_snapshot(std::move(a), 1); }));
      built = Snapshot{};
      CollectedVolume b = again;
      vorna::engine::KeyFeed feed;
      for (const FolderBatch& batch : b.batches) feed.batch_filed(batch);
      vorna::engine::PreparedKeys keys = feed.finish();
      fed_ms.push_back(
          time_ms([&] { built = vorna::engine::build_snapshot(std::move(b), 1, std::move(keys)); }));
    }
    std::sort(plain_ms.begin(), plain_ms.end());
    std::sort(fed_ms.begin(), fed_ms.end());
    std::printf("build after the walk: %.1f ms with the keys prepared during the walk, %.1f ms "
                "without (medians of 3 pairs)\n",
                fed_ms[1], plain_ms[1]);
  }
  return 0;
}
