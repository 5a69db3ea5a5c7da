// chain_bench: what a chain of folders with the longest names costs the live
// index, by its depth. For each depth: a chain of 255-byte folder names is
// made before the volume is indexed, then
//   indexed and watched        -> ready within 2 s at 20,000 deep
//   a change at the bottom     -> listed as soon as the same change one
//                                 folder down (file made, folder made,
//                                 folder removed)
//   the chain removed (rm -rf) -> gone from the index, and the watch
//                                 thread's CPU for it, linear in the depth
// A change's time includes the scratch worker's debounce, the same at every
// depth. With --away the chain is moved out of the volume instead of
// removed; with --overflow the change queue is held while it is removed, so
// that the watch thread stalls and the kernel's queue of records overflows.
//
// With --spread C,D,N: C chains D deep, and N files made in them within
// one quiet period, spread over the chains and over their depths (each in a
// folder of its own, from the bottom up in even steps):
//   every file listed, no re-collection, the change queue's memory at most
//   its stated bound (each folder once with its fixed bytes, a leaf and ids
//   per change, the path taken in last; twice that for growing arrays).
//   Beside it the same changes through the queue's last rule, which held
//   paths as text (fold past 4 MiB, collect the volume again when the
//   folded folders' paths pass 64 MiB). --spread alone is
//   --spread 100,2000,1000. C x D folders may pass the inotify watch limit:
//   as root the limit is raised for the run and put back after; else the
//   run takes the most chains that fit.
//   chain_bench [--depths D,D,...] [--repeat R] [--timeout S] [--away | --overflow]
//   chain_bench --spread [C,D,N] [--timeout S]
//
// The chains are built afresh below $TMPDIR.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "engine/batch_paths.h"
#include "service/volumes/index_volume.h"
#include "service/worker/query_views.h"
#include "service/worker/worker.h"
#include "tests/service/live_worker.h"

using namespace vorna;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

uint64_t search_total(service::WorkerState& state, const std::string& query) {
  const std::string reply = service::handle_request_bytes(
      state, R"({"id":1,"type":"search","limit":0,"query":)" + nlohmann::json(query).dump() + "}");
  return nlohmann::json::parse(reply).value("total", uint64_t{0});
}

// Polls search (for its total only: a row would carry a path as long as the
// chain) until it counts `want` matches; ms from `start`, or -1 after `limit_ms`.
double until_total(service::WorkerState& state, const std::string& query, uint64_t want, Clock::time_point start,
                   double limit_ms) {
  while (ms_since(start) < limit_ms) {
    if (search_total(state, query) == want) return ms_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// Removes the chain: rm walks a tree deeper than a path may be.
void remove_chain(const std::string& path) {
  if (std::system(("rm -rf '" + path + "'").c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path.c_str());
}


uint64_t volume_rescans(service::WorkerState& state) {
  const auto st = nlohmann::json::parse(service::handle_request_bytes(state, R"({"id":1,"type":"status"})"));
  return st["volumes"][0].value("rescans", uint64_t{0});
}

struct Removal {
  double rm_ms = -1, gone_ms = -1, watch_cpu_s = -1, sync_cpu_s = -1;
  uint64_t rescans = 0;
};

enum class Mode { remove, away, overflow };

double cpu_s(const std::string& thread) { return bench::threads_cpu_ms(thread) / 1000; }

// Removes (or moves out of the volume) the watched chain below `root` and
// waits until the index holds none of its folders (named `name`), then
// until the watch thread is idle.
Removal remove_watched(service::WorkerState& state, const std::string& root, const std::string& name, Mode mode,
                       double limit_ms) {
  const bool away = mode == Mode::away;
  Removal out;
  const double watch0 = cpu_s("vorna-watch"), sync0 = cpu_s("vorna-sync");
  const uint64_t rescans0 = volume_rescans(state);
  const std::string query = name.substr(0, 40);
  const std::string outside = root.substr(0, root.size() - 1) + "-away";  // beside the volume's root
  const auto t = Clock::now();
  if (away) {
    if (::rename((root + "chain").c_str(), outside.c_str()) != 0) std::perror("rename");
  } else if (mode == Mode::overflow) {
    const auto sync = state.with_sync_records([](const service::SyncRecords& r) { return r.begin()->second; });
    const service::VolumeSync::QueueLock held(*sync);
    // A file made first: the watch thread stalls handing its record over.
    const int fd = ::open((root + "zqstall").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    remove_chain(root + "chain");
  } else {
    remove_chain(root + "chain");
  }
  out.rm_ms = ms_since(t);
  out.gone_ms = until_total(state, query, 0, t, limit_ms);
  // The watch thread may still be at work on what the kernel queued.
  for (double last = -1, now = cpu_s("vorna-watch"); now != last && ms_since(t) < limit_ms; now = cpu_s("vorna-watch")) {
    last = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  out.watch_cpu_s = cpu_s("vorna-watch") - watch0;
  out.sync_cpu_s = cpu_s("vorna-sync") - sync0;
  out.rescans = volume_rescans(state) - rescans0;
  if (away) remove_chain(outside);
  return out;
}

struct Timed {
  std::vector<double> file, mkdir, rmdir;
};

// Makes a file, a folder and removes it again in the folder `at`, each
// waited for in the index.
void change_in(service::WorkerState& state, int at, const std::string& tag, int repeat, double limit_ms, Timed& out) {
  for (int r = 0; r < repeat; ++r) {
    const std::string file = "zqfile" + tag + std::to_string(r);
    auto t = Clock::now();
    const int fd = ::openat(at, file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    out.file.push_back(until_total(state, file, 1, t, limit_ms));
    const std::string dir = "zqdir" + tag + std::to_string(r);
    t = Clock::now();
    ::mkdirat(at, dir.c_str(), 0755);
    out.mkdir.push_back(until_total(state, dir, 1, t, limit_ms));
    t = Clock::now();
    ::unlinkat(at, dir.c_str(), AT_REMOVEDIR);
    out.rmdir.push_back(until_total(state, dir, 0, t, limit_ms));
    ::unlinkat(at, file.c_str(), 0);
  }
}

// The queue's last rule, on the same changes: paths held as text; past
// 4 MiB (and 8 changes) they fold into their folders, the next fold once
// the bytes have doubled, and the volume is collected again when the
// folded folders' paths hold more than 64 MiB. A change is its path's
// length and its folder (a number): the paths themselves would take
// gigabytes here.
struct LastRule {
  bool rescan = false;
  uint64_t after = 0;      // changes taken before the re-collection
  uint64_t peak_bytes = 0;
};

struct QueuedPath {
  uint64_t bytes;   // the path's
  uint64_t folder;  // which folder holds it
  uint64_t folder_bytes;
};

LastRule last_rule(const std::vector<QueuedPath>& paths) {
  constexpr uint64_t fold_bound = uint64_t{4} << 20, folded_bound = uint64_t{64} << 20, kept = 8;
  LastRule out;
  std::vector<QueuedPath> queued;
  std::vector<std::pair<uint64_t, uint64_t>> folders;  // (folder, its path's bytes)
  uint64_t bytes = 0, fold_at = fold_bound;
  for (const QueuedPath& p : paths) {
    ++out.after;
    queued.push_back(p);
    bytes += p.bytes;
    out.peak_bytes = std::max(out.peak_bytes, bytes);
    if (bytes > fold_at && queued.size() + folders.size() > kept) {
      for (const QueuedPath& q : queued) folders.emplace_back(q.folder, q.folder_bytes);
      queued.clear();
      std::sort(folders.begin(), folders.end());
      folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
      bytes = 0;
      for (const auto& f : folders) bytes += f.second;
      fold_at = std::max(fold_bound, 2 * bytes);
      if (bytes > folded_bound) {
        out.rescan = true;
        return out;
      }
    }
  }
  return out;
}

// Raises the inotify watch limit (as root) for the run and puts it back.
struct WatchLimit {
  static constexpr const char* file = "/proc/sys/fs/inotify/max_user_watches";
  uint64_t was = 0, now = 0;
  bool raised = false;
  explicit WatchLimit(uint64_t wanted) {
    if (FILE* f = std::fopen(file, "r")) {
      if (std::fscanf(f, "%lu", &was) != 1) was = 0;
      std::fclose(f);
    }
    now = was;
    if (was >= wanted) return;
    if (FILE* f = std::fopen(file, "w")) {
      raised = std::fprintf(f, "%lu\n", static_cast<unsigned long>(wanted)) > 0;
      raised = (std::fclose(f) == 0) && raised;
      if (raised) now = wanted;
    }
  }
  ~WatchLimit() {
    if (!raised) return;
    if (FILE* f = std::fopen(file, "w")) {
      std::fprintf(f, "%lu\n", static_cast<unsigned long>(was));
      std::fclose(f);
    }
    std::printf("inotify watch limit put back to %lu\n", static_cast<unsigned long>(was));
  }
};

// C chains `depth` deep of 255-byte names in a fresh volume, indexed and
// watched; then `changes` files made in them, chain after chain, each
// chain's from its bottom up in even steps.
int spread(int chains, int depth, int changes, double timeout_ms) {
  const uint64_t wanted = static_cast<uint64_t>(chains) * (depth + 1) + 10000;
  const WatchLimit limit(wanted);
  if (limit.raised) {
    std::printf("inotify watch limit raised from %lu to %lu for this run\n", static_cast<unsigned long>(limit.was),
                static_cast<unsigned long>(limit.now));
  } else if (limit.now < wanted) {
    const int fit = static_cast<int>((limit.now > 20000 ? limit.now - 20000 : 0) / (depth + 1));
    std::printf("inotify watch limit %lu, which this user may not raise: %d chains instead of %d\n",
                static_cast<unsigned long>(limit.now), fit, chains);
    chains = fit;
    if (chains < 1) return 1;
  }
  if (rlimit r{}; ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;  // a descriptor per changed folder
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  }
  service::testing::LiveWorker w;
  const std::string name(255, 's');
  const int root_fd = ::open(w.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int per_chain = (changes + chains - 1) / chains;
  const int step = std::max(1, depth / std::max(1, per_chain));
  // The folders that get a change, by chain, from the bottom up.
  std::vector<std::vector<int>> at_level(static_cast<size_t>(chains));
  auto t = Clock::now();
  for (int c = 0; c < chains; ++c) {
    const std::string top = "chain" + std::to_string(c);
    ::mkdirat(root_fd, top.c_str(), 0755);
    int at = ::openat(root_fd, top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::vector<int> fds;
    for (int i = 1; i <= depth && at >= 0; ++i) {
      ::mkdirat(at, name.c_str(), 0755);
      const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(at);
      at = next;
      if ((depth - i) % step == 0 && (depth - i) / step < per_chain) fds.push_back(::dup(at));
    }
    if (at >= 0) ::close(at);
    at_level[static_cast<size_t>(c)].assign(fds.rbegin(), fds.rend());
  }
  const double made_ms = ms_since(t);
  const size_t index = w.add_volume();
  t = Clock::now();
  service::index_and_watch_volume(w.state(), index);
  const double ready_ms = ms_since(t);
  if (w.status(index).sync != service::SyncState::watching) {
    std::fprintf(stderr, "not watched: %s\n", w.status(index).watch_error.value_or("").c_str());
    return 1;
  }
  const auto sync = w.state()->with_sync_records([](const service::SyncRecords& r) { return r.begin()->second; });
  const uint64_t rescans0 = volume_rescans(*w.state());

  // The queue's memory, sampled while the changes come in and wait.
  std::atomic<bool> done{false};
  std::atomic<uint64_t> peak{0};
  std::thread sampler([&] {
    while (!done.load()) {
      const uint64_t b = service::VolumeSync::QueueLock(*sync).pending().bytes;
      peak.store(std::max(peak.load(), b));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // As the queue gets them: each file's path twice (made, closed).
  std::vector<QueuedPath> paths;
  uint64_t names = 0, nodes = 0, longest = 0;
  for (int c = 0; c < chains; ++c) {
    names += std::string("chain" + std::to_string(c)).size() + static_cast<uint64_t>(depth) * name.size();
    nodes += static_cast<uint64_t>(depth) + 1;
  }
  int made = 0;
  t = Clock::now();
  for (int c = 0; c < chains && made < changes; ++c) {
    const std::string top = "chain" + std::to_string(c);
    for (size_t j = 0; j < at_level[static_cast<size_t>(c)].size() && made < changes; ++j, ++made) {
      const std::string file = "zqspread" + std::to_string(made);
      const int fd = ::openat(at_level[static_cast<size_t>(c)][j], file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
      const uint64_t level = static_cast<uint64_t>(depth) - j * static_cast<uint64_t>(step);
      const uint64_t folder_bytes = top.size() + level * (name.size() + 1);
      const uint64_t bytes = folder_bytes + 1 + file.size();
      paths.push_back({bytes, static_cast<uint64_t>(c) * (depth + 1) + level, folder_bytes});
      paths.push_back(paths.back());
      names += file.size();
      ++nodes;
      longest = std::max(longest, bytes);
    }
  }
  const double listed_ms = until_total(*w.state(), "zqspread", static_cast<uint64_t>(made), t, timeout_ms);
  done = true;
  sampler.join();
  const uint64_t rescans = volume_rescans(*w.state()) - rescans0;
  // Each folder once with its fixed bytes, an id per event, the path taken
  // in last; twice that for the room growing arrays keep.
  const uint64_t bound = 2 * (names + nodes * engine::BatchPaths::node_bytes + longest + paths.size() * 2 * sizeof(uint32_t)) + 4096;
  uint64_t path_bytes = 0;
  for (const QueuedPath& p : paths) path_bytes += p.bytes;
  const LastRule before = last_rule(paths);
  std::printf("%d chains %d deep, %d files in folders of their own every %d levels from their bottoms "
              "(made in %.0f ms, indexed in %.0f ms); their paths as the watch hands them over: %.1f MiB\n",
              chains, depth, made, step, made_ms, ready_ms, static_cast<double>(path_bytes) / (1 << 20));
  std::printf("  now:       last file listed after %.0f ms, re-collections %llu, queue peak %.1f MiB (bound %.1f MiB)\n",
              listed_ms, static_cast<unsigned long long>(rescans), static_cast<double>(peak.load()) / (1 << 20),
              static_cast<double>(bound) / (1 << 20));
  if (before.rescan) {
    std::printf("  last rule: the volume collected again after %llu of %zu queued paths, queue peak %.1f MiB\n",
                static_cast<unsigned long long>(before.after), paths.size(),
                static_cast<double>(before.peak_bytes) / (1 << 20));
  } else {
    std::printf("  last rule: applied without a re-collection, queue peak %.1f MiB\n",
                static_cast<double>(before.peak_bytes) / (1 << 20));
  }
  for (const auto& fds : at_level) {
    for (const int fd : fds) ::close(fd);
  }
  ::close(root_fd);
  return listed_ms >= 0 && rescans == 0 && peak.load() <= bound ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> depths{1000, 10000, 20000};
  int repeat = 9;
  double timeout_ms = 120000;
  Mode mode = Mode::remove;
  std::vector<int> spread_args;
  for (int i = 1; i < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--away" || a == "--overflow") {
      mode = a == "--away" ? Mode::away : Mode::overflow;
      --i;
    } else if (a == "--spread" && (i + 1 >= argc || argv[i + 1][0] == '-')) {
      spread_args = {0};  // the default figures, below
      --i;
    } else if (i + 1 >= argc) {
      std::fprintf(stderr, "usage: chain_bench [--depths D,D,...] [--repeat R] [--timeout S] [--away | --overflow]\n       chain_bench --spread [C,D,N] [--timeout S]\n");
      return 2;
    } else if (a == "--depths") {
      depths.clear();
      for (const char* p = argv[i + 1]; *p;) {
        depths.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p) ++p;
      }
    } else if (a == "--spread") {
      for (const char* p = argv[i + 1]; *p;) {
        spread_args.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p) ++p;
      }
    } else if (a == "--repeat") {
      repeat = std::max(1, std::atoi(argv[i + 1]));
    } else if (a == "--timeout") {
      timeout_ms = std::atof(argv[i + 1]) * 1000;
    } else {
      std::fprintf(stderr, "usage: chain_bench [--depths D,D,...] [--repeat R] [--timeout S] [--away | --overflow]\n       chain_bench --spread [C,D,N] [--timeout S]\n");
      return 2;
    }
  }
  if (spread_args.size() == 1 && spread_args[0] == 0) spread_args = {100, 2000, 1000};
  if (!spread_args.empty()) {
    if (spread_args.size() != 3) {
      std::fprintf(stderr, "usage: chain_bench --spread C,D,N [--timeout S]\n");
      return 2;
    }
    return spread(spread_args[0], spread_args[1], spread_args[2], timeout_ms);
  }
  const std::string name(255, 'c');
  std::printf("%8s %12s %12s | %-28s | %-28s | %s\n", "depth", "made ms", "ready ms", "at depth 1: file/mkdir/rmdir",
              "at the bottom: file/mkdir/rmdir",
              mode == Mode::away ? "moved away: mv ms/gone ms/watch cpu s/sync cpu s/rescans"
                                 : "removed: rm ms/gone ms/watch cpu s/sync cpu s/rescans");
  for (const int depth : depths) {
    service::testing::LiveWorker w;
    const int root_fd = ::open(w.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    auto t = Clock::now();
    ::mkdirat(root_fd, "chain", 0755);
    int top = ::openat(root_fd, "chain", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int at = ::dup(top);
    int first = -1;
    for (int i = 0; i < depth && at >= 0; ++i) {
      ::mkdirat(at, name.c_str(), 0755);
      const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (i == 0) first = ::dup(next);
      ::close(at);
      at = next;
    }
    const double made_ms = ms_since(t);
    const size_t index = w.add_volume();
    t = Clock::now();
    service::index_and_watch_volume(w.state(), index);
    const double ready_ms = ms_since(t);
    const service::VolumeStatus s = w.status(index);
    if (s.sync != service::SyncState::watching) {
      std::fprintf(stderr, "depth %d not watched: %s\n", depth, s.watch_error.value_or("").c_str());
      return 1;
    }
    Timed near, far;
    change_in(*w.state(), first, "near", repeat, timeout_ms, near);
    change_in(*w.state(), at, "far", repeat, timeout_ms, far);
    if (std::getenv("CHAIN_BENCH_SHOW_UPDATE")) {
      const auto st = nlohmann::json::parse(service::handle_request_bytes(*w.state(), R"({"id":1,"type":"status"})"));
      std::printf("%s\n", st["volumes"][0].value("last_update", nlohmann::json()).dump().c_str());
    }
    ::close(at);
    ::close(first);
    ::close(top);
    const Removal gone = remove_watched(*w.state(), w.root(), name, mode, timeout_ms);
    std::printf("%8d %12.0f %12.0f | %8.1f %8.1f %8.1f   | %8.1f %8.1f %8.1f   | %8.0f %8.0f %8.2f %8.2f %3llu\n", depth,
                made_ms, ready_ms, median(near.file), median(near.mkdir), median(near.rmdir), median(far.file),
                median(far.mkdir), median(far.rmdir), gone.rm_ms, gone.gone_ms, gone.watch_cpu_s, gone.sync_cpu_s,
                static_cast<unsigned long long>(gone.rescans));
    std::fflush(stdout);
    ::close(root_fd);
  }
  std::printf("(ms; changes: median of %d; -1: not listed within the timeout)\n", repeat);
  return 0;
}
