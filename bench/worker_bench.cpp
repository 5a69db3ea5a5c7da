// bench/worker_bench.cpp: requests per second through handle_request_bytes
// on a large in-memory index, with one and with eight concurrent callers;
// the time of the first duplicates request on a fresh view; and pages deep
// into a search over two volumes against the first page of the same search.
//
//   worker_bench [--entries N] [--seconds S] [--large]
//     --entries N   entries of the index (default 1,000,000)
//     --large       10,000,000 entries
//     --seconds S   seconds per throughput run (default 3)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "engine/duplicates.h"
#include "engine/engine.h"
#include "engine/search.h"
#include "engine/layer.h"
#include "engine/snapshot.h"
#include "service/worker/query_views.h"
#include "service/worker/worker.h"
#include "tests/support/synthetic_index.h"

using namespace vorna;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time of the whole process, every thread.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Publishes `snapshot` with an empty layer as a volume of the engine.
void publish(engine::Engine& e, const std::shared_ptr<const engine::Snapshot>& snapshot) {
  auto published = e.publish_layer(snapshot, engine::Layer::create(snapshot).layer);
  if (!published) {
    std::fprintf(stderr, "publish refused\n");
    std::exit(1);
  }
}

// Runs `threads` callers, each cycling through `payloads`, for `seconds`;
// returns requests per second over all callers.
double run(service::WorkerState& state, const std::vector<std::string>& payloads, int threads,
           double seconds) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
  std::vector<std::thread> callers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    callers.emplace_back([&, t] {
      uint64_t n = 0;
      for (size_t i = static_cast<size_t>(t); !stop.load(std::memory_order_relaxed); ++i) {
        const std::string reply = service::handle_request_bytes(state, payloads[i % payloads.size()]);
        if (reply.find("\"ok\":true") == std::string::npos) failed.fetch_add(1);
        ++n;
      }
      done.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& c : callers) c.join();
  const double elapsed_s = ms_since(start) / 1000.0;
  if (failed.load() != 0) std::fprintf(stderr, "  %lu replies not ok\n", static_cast<unsigned long>(failed.load()));
  return static_cast<double>(done.load()) / elapsed_s;
}

int usage(FILE* to) {
  std::fprintf(to, "usage: worker_bench [--entries N] [--seconds S] [--large]\n"
                   "  --entries N  entries of the index (default 1000000)\n"
                   "  --large      10000000 entries\n"
                   "  --seconds S  seconds per throughput run (default 3)\n");
  return to == stdout ? 0 : 2;
}

// Times the first page and pages deep into a search over two volumes of
// entries / 2 each (their name orders interleave), in one process: the
// first page is the baseline of the deep ones.
void deep_pages(uint64_t entries) {
  engine::PublishedState state;
  for (uint64_t seed : {11, 12}) {
    state.views.push_back(engine::Layer::create(
        testsupport::synthetic_snapshot({.entries = entries / 2, .seed = seed, .root = seed == 11 ? "/one/" : "/two/"})));
  }
  const auto view = engine::build_query_view(state);
  for (const char* query : {"", "e"}) {
    for (engine::SortKey key : {engine::SortKey::Name, engine::SortKey::Size}) {
      engine::SearchRequest req{query, engine::ResolvedScope::all(), key, false, 0, 100, false};
      (void)engine::run_search(*view, req);  // the orders, cached
      const uint64_t total = engine::run_search(*view, req).total;
      std::printf("two volumes, query '%s', sort %s, %lu matches:", query, key == engine::SortKey::Name ? "name" : "size",
                  static_cast<unsigned long>(total));
      for (uint64_t offset : {uint64_t{0}, total / 10, total / 2, total - 100}) {
        req.offset = offset;
        auto t = Clock::now();
        constexpr int rounds = 3;
        for (int r = 0; r < rounds; ++r) (void)engine::run_search(*view, req);
        std::printf(" offset %lu %.1f ms;", static_cast<unsigned long>(offset), ms_since(t) / rounds);
      }
      std::printf("\n");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t entries = 1000000;
  double seconds = 3.0;
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--help") == 0) return usage(stdout);
    if (std::strcmp(argv[i], "--large") == 0) {
      entries = 10000000;
    } else if (std::strcmp(argv[i], "--entries") == 0 && has_value) {
      entries = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--seconds") == 0 && has_value) {
      seconds = std::strtod(argv[++i], nullptr);
    } else {
      std::fprintf(stderr, "worker_bench: unknown argument %s\n", argv[i]);
      return usage(stderr);
    }
  }
  if (entries == 0 || !(seconds > 0)) return usage(stderr);

  auto t = Clock::now();
  auto snapshot = testsupport::synthetic_snapshot({.entries = entries});
  std::printf("index: %lu entries, built in %.0f ms\n",
              static_cast<unsigned long>(snapshot->entry_count() - 1), ms_since(t));

  auto engine = engine::Engine::create({0, UINT64_MAX});
  if (!engine) return 1;
  engine::Engine& eng = **engine;
  publish(eng, snapshot);
  auto state = service::WorkerState::create(std::move(*engine));

  // First duplicates request on a fresh view: once with the name order still
  // to be sorted (nothing warmed), once with it cached in the snapshot.
  const std::string dup = R"({"id":1,"type":"duplicates","limit":100})";
  t = Clock::now();
  std::string reply = service::handle_request_bytes(*state, dup);
  std::printf("duplicates, first request, cold name order: %.1f ms (%zu reply bytes)\n", ms_since(t),
              reply.size());
  {
    // The groups alone, on views of their own: the pass over the cached
    // name order without the reply.
    // Fastest of three: the machine may be shared.
    double best = 0, best_cpu = 0;
    size_t groups = 0;
    for (int round = 0; round < 3; ++round) {
      const auto fresh = engine::build_query_view(*eng.current());
      const double cpu = cpu_ms();
      t = Clock::now();
      groups = engine::find_duplicates(*fresh).size();
      const double ms = ms_since(t);
      if (round == 0 || ms < best) {
        best = ms;
        best_cpu = cpu_ms() - cpu;
      }
    }
    std::printf("find_duplicates on a fresh view, name order cached: %.1f ms (%.1f ms of CPU; %zu groups)\n", best,
                best_cpu, groups);
  }
  publish(eng, snapshot);
  service::refresh_query_view(*state);
  t = Clock::now();
  reply = service::handle_request_bytes(*state, dup);
  std::printf("duplicates, first request on a fresh view, name order cached: %.1f ms\n", ms_since(t));
  t = Clock::now();
  reply = service::handle_request_bytes(*state, dup);
  std::printf("duplicates, later request on the same view: %.2f ms\n", ms_since(t));
  {
    const auto at = reply.find("\"total_groups\":");
    if (at != std::string::npos) std::printf("  %s\n", reply.substr(at, 30).c_str());
  }

  const std::vector<std::string> searches = {
      R"({"id":2,"type":"search","query":"report","limit":100})",
      R"({"id":3,"type":"search","query":"quarterly-forecast","limit":100})",
      R"({"id":4,"type":"search","query":"데이터","limit":100})",
      R"({"id":5,"type":"search","query":".pdf","limit":100,"sort":"size","desc":true})",
      R"({"id":6,"type":"search","query":"","limit":100})",
      R"({"id":7,"type":"search","query":"img_12","limit":100,"sort":"mtime"})",
  };
  const std::vector<std::string> sizes = {
      R"({"id":8,"type":"size","view":"map","scope":"/data/"})",
  };
  // Sort orders are cached per snapshot; fill them before timing.
  for (const auto& p : searches) (void)service::handle_request_bytes(*state, p);
  (void)service::handle_request_bytes(*state, sizes[0]);

  for (int threads : {1, 8}) {
    std::printf("search (first page, limit 100), %d caller%s: %.0f requests/s\n", threads,
                threads == 1 ? "" : "s", run(*state, searches, threads, seconds));
    std::printf("size map of the root, %d caller%s: %.0f requests/s\n", threads,
                threads == 1 ? "" : "s", run(*state, sizes, threads, seconds));
  }
  service::wait_for_warmups(*state);
  deep_pages(entries);
  return 0;
}
