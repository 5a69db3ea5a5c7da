// The name search: time to the first page (limit 100, exact total).
//
//   search_bench [--sizes 1000000,10000000] [--repeat 5] [--no-plocate]
//
// Part 1, in memory: synthetic volumes of each size (no disk). For queries
// of high, medium, low and no selectivity under Name and Size orders in both
// directions: the cold first query that builds the snapshot's order, and
// warm queries (median of --repeat). Beside them the ceiling: one memmem
// pass over the same key bytes on as many threads as the search's pool,
// counting the keys that hold the needle.
//
// Part 2, on disk: the 1,000,000-entry fixture tree (built once below
// $VORNA_BENCH_DIR, default ./bench-data, like collect_bench), indexed by
// collection, against plocate over a private database of the same tree
// (updatedb.plocate -U <tree> -o <db> -l 0): plocate -c -i for the count and
// the first 100 lines of plocate -i for a page. plocate matches the whole
// path, the index the name only, so their counts differ.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "engine/collect.h"
#include "engine/query.h"
#include "engine/search.h"
#include "engine/snapshot.h"
#include "tests/support/fixture_tree.h"
#include "tests/support/synthetic_index.h"

extern char** environ;

namespace {

using namespace vorna;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Query {
  const char* label;
  std::string text;
};

// Keys of the key table that hold `needle`, by memmem over equal byte
// shares on `threads` threads; each share starts after a key's byte 0 and
// ends at one, and a hit resumes at the end of its key.
uint64_t memmem_pass(const std::string& bytes, const std::string& needle, int threads) {
  std::atomic<uint64_t> total{0};
  const size_t share = bytes.size() / threads + 1;
  tbb::parallel_for(0, threads, [&](int t) {
    const char* begin = bytes.data() + std::min(bytes.size(), share * t);
    const char* end = bytes.data() + std::min(bytes.size(), share * (t + 1));
    const char* stop = bytes.data() + bytes.size();
    if (t > 0) {
      while (begin < stop && begin[-1] != '\0') ++begin;
    }
    while (end < stop && end[-1] != '\0') ++end;
    uint64_t n = 0;
    const char* p = begin;
    while (p < end) {
      const void* hit = memmem(p, end - p, needle.data(), needle.size());
      if (hit == nullptr) break;
      ++n;
      const void* nul = std::memchr(hit, 0, end - static_cast<const char*>(hit));
      p = static_cast<const char*>(nul) + 1;
    }
    total += n;
  }, tbb::static_partitioner());
  return total;
}

engine::SearchPage first_page(const engine::QueryView& view, const std::string& q, engine::SortKey key, bool desc) {
  return engine::run_search(view, {q, engine::ResolvedScope::all(), key, desc, 0, 100, false});
}

struct Order {
  engine::SortKey key;
  bool desc;
  const char* label;
};
constexpr Order orders[] = {{engine::SortKey::Name, false, "name asc"},
                            {engine::SortKey::Name, true, "name desc"},
                            {engine::SortKey::Size, false, "size asc"},
                            {engine::SortKey::Size, true, "size desc"}};

std::shared_ptr<const engine::QueryView> view_of(engine::Snapshot&& s) {
  auto snap = std::make_shared<const engine::Snapshot>(std::move(s));
  engine::PublishedState state;
  state.generation = 1;
  state.views.push_back(engine::Layer::create(snap));
  return engine::build_query_view(state);
}

// Cold (the query that builds each order) and warm times of every query
// and order on one view; returns the worst warm time.
double time_queries(const engine::QueryView& view, const std::vector<Query>& queries, int repeat) {
  std::printf("  cold first query per order (builds the order; query '%s'):\n", queries[1].text.c_str());
  for (const Order& o : orders) {
    const auto t0 = Clock::now();
    const engine::SearchPage p = first_page(view, queries[1].text, o.key, o.desc);
    std::printf("    %-10s %9.1f ms  (total %llu)\n", o.label, ms_since(t0), (unsigned long long)p.total);
  }
  std::printf("  warm, median of %d, ms:\n    %-26s %10s", repeat, "query", "total");
  for (const Order& o : orders) std::printf(" %10s", o.label);
  std::printf("\n");
  double worst = 0;
  for (const Query& q : queries) {
    uint64_t total = 0;
    std::printf("    %-26s", (std::string(q.label) + " '" + q.text + "'").c_str());
    std::vector<double> per_order;
    for (const Order& o : orders) {
      std::vector<double> t;
      for (int r = 0; r < repeat; ++r) {
        const auto t0 = Clock::now();
        const engine::SearchPage p = first_page(view, q.text, o.key, o.desc);
        t.push_back(ms_since(t0));
        total = p.total;
      }
      per_order.push_back(median(t));
      worst = std::max(worst, per_order.back());
    }
    std::printf(" %10llu", (unsigned long long)total);
    for (double t : per_order) std::printf(" %10.2f", t);
    std::printf("\n");
  }
  return worst;
}

void in_memory(uint64_t entries, int repeat, int threads) {
  std::printf("\n== synthetic volume, %llu entries, %d threads ==\n", (unsigned long long)entries, threads);
  auto t0 = Clock::now();
  testsupport::SyntheticOptions o;
  o.entries = entries;
  engine::CollectedVolume collected = testsupport::synthetic_volume(o);
  const double gen_ms = ms_since(t0);
  t0 = Clock::now();
  auto view = view_of(engine::build_snapshot(std::move(collected), 1));
  std::printf("  generated in %.0f ms, snapshot built in %.0f ms, key bytes %.1f MB\n", gen_ms, ms_since(t0),
              view->snapshot(0).keys.bytes.size() / 1e6);

  const std::vector<Query> queries = {{"high", testsupport::synthetic_rare_word},
                                      {"medium", testsupport::synthetic_medium_word},
                                      {"medium non-ASCII", "보고서"},
                                      {"low", "e"},
                                      {"none", ""}};
  const double worst = time_queries(*view, queries, repeat);

  std::printf("  ceiling (memmem over the key bytes, %d threads), median ms, and the search's worst order:\n", threads);
  for (const Query& q : queries) {
    if (q.text.empty()) continue;
    const std::string needle = engine::normalized(q.text);
    std::vector<double> t;
    uint64_t n = 0;
    for (int r = 0; r < repeat; ++r) {
      const auto c0 = Clock::now();
      n = memmem_pass(view->snapshot(0).keys.bytes, needle, threads);
      t.push_back(ms_since(c0));
    }
    std::vector<double> s;
    for (const Order& ord : orders) {
      std::vector<double> ts;
      for (int r = 0; r < repeat; ++r) {
        const auto c0 = Clock::now();
        (void)first_page(*view, q.text, ord.key, ord.desc);
        ts.push_back(ms_since(c0));
      }
      s.push_back(median(ts));
    }
    const double search = *std::max_element(s.begin(), s.end());
    std::printf("    %-26s keys %9llu  memmem %8.2f ms  search %8.2f ms  ratio %.2f\n",
                (std::string(q.label) + " '" + q.text + "'").c_str(), (unsigned long long)n, median(t), search,
                search / median(t));
  }
  std::printf("  worst warm first page: %.2f ms\n", worst);
}

// Runs `argv` without a shell; reads at most `max_lines` lines of its
// output (then stops reading and ends it). Returns the lines read.
std::vector<std::string> run(const std::vector<std::string>& args, size_t max_lines) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::vector<std::string> lines;
  if (rc == 0) {
    FILE* f = fdopen(fds[0], "r");
    char* line = nullptr;
    size_t cap = 0;
    while (lines.size() < max_lines && getline(&line, &cap, f) > 0) lines.emplace_back(line);
    std::free(line);
    std::fclose(f);  // plocate sees EPIPE/SIGPIPE, as under `| head`
    int status = 0;
    waitpid(pid, &status, 0);
  } else {
    close(fds[0]);
  }
  return lines;
}

void against_plocate(int repeat) {
  const uint64_t entries = 1'000'000, seed = 1;
  const char* env = std::getenv("VORNA_BENCH_DIR");
  const std::string base = env && *env ? env : "bench-data";
  ::mkdir(base.c_str(), 0755);
  const std::string name = "tree-" + std::to_string(entries) + "-s" + std::to_string(seed) + "-v1";
  const std::string root = base + "/" + name, stamp = root + ".done", db = root + ".plocate.db";
  std::printf("\n== fixture tree on disk, %llu entries ==\n", (unsigned long long)entries);
  if (::access(stamp.c_str(), F_OK) != 0) {
    std::printf("  building %s...\n", root.c_str());
    std::fflush(stdout);
    testsupport::remove_tree(root);
    testsupport::FixtureOptions opt;
    opt.entries = entries;
    opt.seed = seed;
    if (!testsupport::build_fixture_tree(root, opt)) {
      std::printf("  building the tree failed\n");
      return;
    }
    if (FILE* f = std::fopen(stamp.c_str(), "w")) std::fclose(f);
    ::unlink(db.c_str());
  }
  char abs[4096];
  const std::string tree = ::realpath(root.c_str(), abs) ? abs : root;

  auto t0 = Clock::now();
  engine::IoBudget budget;
  engine::CollectionJob job;
  job.parallelism = 6;
  job.budget_keys = {{0, 1}};
  auto view = view_of(engine::build_snapshot(engine::collect_volume(tree, job, budget), 1));
  std::printf("  indexed in %.0f ms: %llu entries\n", ms_since(t0), (unsigned long long)view->entries_total);

  if (::access(db.c_str(), F_OK) != 0) {
    t0 = Clock::now();
    (void)run({"updatedb.plocate", "-U", tree, "-o", db, "-l", "0"}, 0);
    std::printf("  updatedb.plocate in %.0f ms\n", ms_since(t0));
  }
  const bool have_db = ::access(db.c_str(), R_OK) == 0;
  if (!have_db) std::printf("  no plocate database (is plocate installed?): plocate columns left out\n");

  const std::vector<Query> queries = {
      {"word", "final_final"}, {"non-ASCII", "ωμέγα"}, {"word", "report"}, {"letter", "e"}};
  std::printf("  median of %d, ms          %10s %10s | %10s %10s %10s\n", repeat, "idx total",
              "idx page", "pl count", "pl -c", "pl page");
  for (const Query& q : queries) {
    // Ours: the first page with its exact total, warm (name order built).
    (void)first_page(*view, q.text, engine::SortKey::Name, false);
    std::vector<double> ours;
    uint64_t total = 0;
    for (int r = 0; r < repeat; ++r) {
      const auto c0 = Clock::now();
      total = first_page(*view, q.text, engine::SortKey::Name, false).total;
      ours.push_back(ms_since(c0));
    }
    std::string pl_count = "-";
    std::vector<double> pc, pp;
    for (int r = 0; have_db && r < repeat; ++r) {
      auto c0 = Clock::now();
      const auto lines = run({"plocate", "-d", db, "-c", "-i", q.text}, 1);
      pc.push_back(ms_since(c0));
      if (!lines.empty()) pl_count = lines[0].substr(0, lines[0].find('\n'));
      c0 = Clock::now();
      (void)run({"plocate", "-d", db, "-i", q.text}, 100);
      pp.push_back(ms_since(c0));
    }
    std::printf("    %-24s %10llu %10.2f | %10s %10.2f %10.2f\n",
                (std::string(q.label) + " '" + q.text + "'").c_str(), (unsigned long long)total, median(ours),
                pl_count.c_str(), pc.empty() ? 0.0 : median(pc), pp.empty() ? 0.0 : median(pp));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint64_t> sizes = {1'000'000, 10'000'000};
  int repeat = 5;
  bool plocate = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      for (char* p = argv[++i]; *p;) {
        sizes.push_back(std::strtoull(p, &p, 10));
        if (*p == ',') ++p;
      }
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-plocate") {
      plocate = false;
    }
  }
  const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
  for (uint64_t n : sizes) in_memory(n, repeat, threads);
  if (plocate) against_plocate(repeat);
  return 0;
}
