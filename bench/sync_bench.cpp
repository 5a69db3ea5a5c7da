// sync_bench: how soon a change on disk reaches a `search` answer of a
// watched volume of about a million entries, with the default debounce
// (quiet 300 ms, maximum wait 2000 ms), and what an idle watched volume
// costs. Each figure is printed beside its target:
//   one new file        -> listed within quiet + 100 ms
//   a burst of 10,000   -> all listed within maximum wait + 1 s
//   idle                -> processor time near zero
//
//   sync_bench [--entries N] [--repeat R] [--idle-seconds S]
//
// The tree is built afresh below $TMPDIR (the benchmark changes it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process_stats.h"
#include "service/index_volume.h"
#include "service/query_views.h"
#include "service/worker.h"
#include "tests/service/live_worker.h"
#include "tests/support/fixture_tree.h"

using namespace vorna;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

uint64_t search_total(service::WorkerState& state, const std::string& query) {
  const std::string reply = service::handle_request_bytes(
      state, R"({"id":1,"type":"search","limit":1,"query":)" + nlohmann::json(query).dump() + "}");
  const auto j = nlohmann::json::parse(reply);
  return j.value("total", uint64_t{0});
}

// Polls search every 2 ms until it counts `want` matches; ms from `start`,
// or -1 after `limit_ms`.
double until_listed(service::WorkerState& state, const std::string& query, uint64_t want,
                    Clock::time_point start, double limit_ms) {
  while (ms_since(start) < limit_ms) {
    if (search_total(state, query) >= want) return ms_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t entries = 1'000'000;
  int repeat = 7;
  int idle_seconds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--entries") entries = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--repeat") repeat = std::atoi(argv[i + 1]);
    else if (a == "--idle-seconds") idle_seconds = std::atoi(argv[i + 1]);
  }

  // The scratch worker of the tests, whose probe maps the tree's root.
  service::testing::LiveWorker w;
  testsupport::FixtureOptions options;
  options.entries = entries;
  std::printf("building a tree of %llu entries...\n", static_cast<unsigned long long>(entries));
  std::fflush(stdout);
  auto built = testsupport::build_fixture_tree(w.root() + "tree", options);
  if (!built) {
    std::fprintf(stderr, "building the tree failed: %s\n", std::strerror(built.error().err));
    return 1;
  }
  const size_t index = w.add_volume();
  auto t = Clock::now();
  service::index_and_watch_volume(w.state(), index);
  const service::VolumeStatus s = w.status(index);
  std::printf("indexed and watched in %.0f ms: %llu entries, %llu folders; sync %s\n", ms_since(t),
              static_cast<unsigned long long>(s.entries), static_cast<unsigned long long>(built->folders + 1),
              std::string(service::sync_state_text(s.sync)).c_str());
  if (s.sync != service::SyncState::watching) {
    std::fprintf(stderr, "not watched: %s\n", s.watch_error.value_or("").c_str());
    return 1;
  }
  const double quiet_ms = 300, max_wait_ms = 2000;  // the defaults
  service::wait_for_warmups(*w.state());  // the name order is cached, as in service

  std::vector<double> single;
  for (int r = 0; r < repeat; ++r) {
    const std::string name = "zqsyncprobe" + std::to_string(r);
    t = Clock::now();
    touch(w.root() + "tree/" + name);
    single.push_back(until_listed(*w.state(), name, 1, t, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::printf("one new file listed after:   median %.0f ms, worst %.0f ms   (target < %.0f ms)\n",
              median(single), *std::max_element(single.begin(), single.end()), quiet_ms + 100);

  std::vector<double> burst;
  for (int r = 0; r < std::max(1, repeat / 3); ++r) {
    const std::string dir = w.root() + "tree/zqburst" + std::to_string(r);
    const std::string stem = "zqburstfile" + std::to_string(r) + "x";
    t = Clock::now();
    ::mkdir(dir.c_str(), 0755);
    for (int i = 0; i < 10000; ++i) touch(dir + "/" + stem + std::to_string(i));
    const double made_ms = ms_since(t);
    burst.push_back(until_listed(*w.state(), stem, 10000, t, 30000));
    std::printf("  burst %d: made in %.0f ms, all listed after %.0f ms\n", r, made_ms, burst.back());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::printf("10,000 changes listed after: median %.0f ms, worst %.0f ms   (target < %.0f ms)\n",
              median(burst), *std::max_element(burst.begin(), burst.end()), max_wait_ms + 1000);

  std::this_thread::sleep_for(std::chrono::seconds(2));  // the last commit and warm-up end
  const auto cpu0 = platform::process_cpu_ms();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  const auto cpu1 = platform::process_cpu_ms();
  if (cpu0 && cpu1) {
    std::printf("idle watched volume: %.1f ms of processor time in %d s   (target: near 0)\n", *cpu1 - *cpu0,
                idle_seconds);
  }
  const service::VolumeStatus after = w.status(index);
  std::printf("commits %llu, re-collections %llu, sync %s\n", static_cast<unsigned long long>(after.updates),
              static_cast<unsigned long long>(after.rescans), std::string(service::sync_state_text(after.sync)).c_str());
  service::stop_all_sync(*w.state());
  return 0;
}
