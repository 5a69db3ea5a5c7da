/*
 * Implements the helpers the benchmark programs share: timing against the steady clock, reading
 * memory counters and per-thread processor time from /proc/self, giving files a size, and two ways
 * of getting an indexed tree. collect_tree builds a CollectionJob and an IoBudget from a probe of
 * the volume and runs one collection with them. register_fixture_tree instead generates a tree,
 * registers it with a fresh Engine, and copies the registration's parallelism and enumeration mode
 * into a job for later apply calls on that engine.
 */
#include "bench/bench_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "engine/budget.h"
#include "engine/volume.h"
#include "platform/fs_root.h"
#include "platform/process_stats.h"

namespace vorna::bench {

double ms_since(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// The whole status file is read on every call, so 0 comes back alike for a missing file, a missing
// key, and a counter that is really zero.
uint64_t status_bytes(std::string_view key) {
  const auto status = platform::read_file_to_end("/proc/self/status");
  if (!status) return 0;
  const auto bytes = platform::status_counter_bytes(*status, key);
  return bytes ? *bytes : 0;
}

// The result is the stream's state after writing "5" to clear_refs, so a failed open or a refused
// write both give false.
bool reset_peak_rss() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

double threads_cpu_ms(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  // ms stays at -1 until some matching thread's schedstat yields a number; the first field read
  // there is that thread's time on the processor in nanoseconds, summed over all matching threads.
  double ms = -1;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    // getline drops the trailing newline of comm, so the comparison is against the bare thread
    // name.
    std::getline(std::ifstream(task + "/comm"), comm);
    if (comm != name) continue;
    double ns = 0;
    if (std::ifstream(task + "/schedstat") >> ns) ms = std::max(ms, 0.0) + ns / 1e6;
  }
  ::closedir(d);
  return ms;
}

bool touch(const std::string& path, off_t size) {
  // Without O_TRUNC an existing file keeps its content; ftruncate then cuts it or extends it with
  // zeros to exactly `size` bytes.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, size) == 0;
  ::close(fd);
  return ok;
}

engine::CollectedVolume collect_tree(const std::string& root, uint64_t degree, std::string_view indent) {
  const std::string in(indent);
  engine::CollectionJob job;
  if (auto info = engine::probe_volume(root)) {
    std::printf("%sthe volume of %s: probed degree %llu (%s)\n", in.c_str(), root.c_str(),
                (unsigned long long)info->degree, info->policy.c_str());
    for (uint32_t disk : info->disks) job.budget_keys.push_back({0, disk});
  } else {
    std::printf("%sprobing %s failed: %s\n", in.c_str(), root.c_str(), info.error().c_str());
  }
  // When probing failed or reported no disks, a single key {1, 1} is used so the budget always
  // limits something.
  if (job.budget_keys.empty()) job.budget_keys.push_back({1, 1});
  engine::IoBudget budget;
  // Every key gets the same limit, `degree` folder reads at once, matching the number of walking
  // threads in job.parallelism.
  budget.register_limit(job.budget_keys, degree);
  job.parallelism = degree;
  return engine::collect_volume(root, job, budget);
}

std::unique_ptr<RegisteredTree> register_fixture_tree(uint64_t entries) {
  auto t = std::make_unique<RegisteredTree>();
  t->root = t->tmp.path() + "/t/";
  testsupport::FixtureOptions options;
  options.entries = entries;
  if (!testsupport::build_fixture_tree(t->root, options)) {
    std::fprintf(stderr, "fixture tree failed\n");
    return nullptr;
  }
  t->engine = std::move(*engine::Engine::create({0, UINT64_MAX}));
  // Only the registration call is timed; building the fixture tree above is not part of
  // register_ms.
  const auto start = Clock::now();
  auto reg = t->engine->register_volume(t->root, {});
  t->register_ms = ms_since(start);
  if (!reg) {
    std::fprintf(stderr, "%s\n", reg.error().c_str());
    return nullptr;
  }
  t->reg = std::move(*reg);
  // The job gets the volume's key and the registration's parallelism and enumeration mode, so
  // later collections below the root run as the registration set them up.
  t->job.budget_keys.push_back(engine::BudgetKey{1, t->reg.volume.volume_id});
  t->job.parallelism = t->reg.parallelism;
  t->job.enumerate_by_path = t->reg.enumerate_by_path;
  return t;
}

}  // namespace vorna::bench
