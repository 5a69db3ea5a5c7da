// collect_bench: times collect_volume against a ceiling walker that makes
// the same system calls and keeps a record per entry, but nothing else.
//
//   collect_bench [--entries N] [--seed S] [--repeat R] [--threads 1,2,4,6]
//                 [--dir BASE]
//       Builds (once) a fixture tree of N entries in a folder of its own below
//       BASE (default $VORNA_BENCH_DIR, else ./bench-data), then runs the
//       ceiling and the collection in pairs, R pairs per thread count, after
//       one warm-up walk, and prints medians and the ratio.
//   collect_bench --once DIR [--threads N]
//       Collects DIR once and exits: the whole-process figure, the first
//       growth of the heap included, to pair with another walker run as a
//       process of its own.
//
// The tree is made only in a folder this program creates
// (BASE/tree-N-sS-v1); it reuses that folder while the stamp it wrote beside
// it exists, rebuilds it when it finds its own unfinished build, and refuses
// any other folder of that name.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/collect.h"
#include "engine/volume.h"
#include "tests/support/fixture_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* usage =
    "usage: collect_bench [--entries N] [--seed S] [--repeat R] [--threads 1,2,4,6] [--dir BASE]\n"
    "       collect_bench --once DIR [--threads N]\n"
    "\n"
    "  --entries N   entries of the fixture tree (default 1000000)\n"
    "  --seed S      the tree's seed (default 1)\n"
    "  --repeat R    pairs of runs per thread count (default 5)\n"
    "  --threads L   thread counts, comma-separated (default 1,2,4,6 and the volume's degree)\n"
    "  --dir BASE    where the tree's own folder is made (default $VORNA_BENCH_DIR, else\n"
    "                ./bench-data); a folder of the tree's name that this program did not\n"
    "                make is refused, never written into\n"
    "  --once DIR    collect DIR once with --threads N (default 1) and exit\n"
    "  --help        this text\n";

// The ceiling: the collection's system calls and a record per entry, no
// more. Per folder: open it beneath the folder read just before when that is
// its parent (openat2), else by its path without links (openat2) and a statx
// for its mount; statx of the root; getdents64 until it returns 0; statx of
// every entry, links included; close. The root must be given without links.
class CeilingWalk {
 public:
  static uint64_t run(const std::string& root, unsigned threads) {
    CeilingWalk w(root);
    w.stack_.push_back({root, 0});
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&w] { w.worker(); });
    for (auto& t : pool) t.join();
    return w.entries_.load();
  }

 private:
  struct Task {
    std::string path;
    uint32_t id;
  };
  struct Record {
    uint64_t size, mtime_s, ino;
    uint32_t parent, name_offset;
  };

  explicit CeilingWalk(std::string root) : root_(std::move(root)) {}

  static int open_beneath(int dir_fd, const char* rel) {
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dir_fd, rel, &how, sizeof how));
  }

  int open_task(const Task& t, int prev_fd, const std::string& prev_path) {
    if (t.id == 0) return ::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (prev_fd >= 0 && t.path.size() > prev_path.size() && t.path.starts_with(prev_path) &&
        t.path[prev_path.size()] == '/')
      return open_beneath(prev_fd, t.path.c_str() + prev_path.size() + 1);
    // By its path, no link allowed, then checked to be on the root's mount.
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, t.path.c_str(), &how, sizeof how));
    struct statx stx;
    if (fd >= 0 && ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void worker() {
    std::vector<char> buf(64 * 1024);
    std::vector<Record> records;
    std::string names;
    std::vector<Task> found;
    Task task;
    std::string prev_path;
    int prev_fd = -1;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (stack_.empty() && busy_ != 0) {
          lock.unlock();
          if (prev_fd >= 0) ::close(prev_fd);
          prev_fd = -1;
          lock.lock();
        }
        cv_.wait(lock, [&] { return !stack_.empty() || busy_ == 0; });
        if (stack_.empty()) break;
        task = std::move(stack_.back());
        stack_.pop_back();
        ++busy_;
      }
      found.clear();
      const int fd = open_task(task, prev_fd, prev_path);
      if (prev_fd >= 0) ::close(prev_fd);
      prev_fd = -1;
      struct statx stx;
      if (fd >= 0 && (task.id != 0 || ::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_CTIME |
                                                                          STATX_BTIME, &stx) == 0)) {
        for (;;) {
          long got = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
          if (got <= 0) break;
          for (long off = 0; off < got;) {
            const char* rec = buf.data() + off;
            uint16_t reclen;
            std::memcpy(&reclen, rec + 16, 2);
            const char* name = rec + 19;
            off += reclen;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if (::statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                        STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_BLOCKS |
                            STATX_MTIME | STATX_CTIME | STATX_BTIME,
                        &stx) != 0)
              continue;
            if (S_ISLNK(stx.stx_mode) || (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) continue;
            records.push_back({stx.stx_size, uint64_t(stx.stx_mtime.tv_sec), stx.stx_ino, task.id,
                               uint32_t(names.size())});
            names.append(name);
            if (S_ISDIR(stx.stx_mode)) found.push_back({task.path + "/" + name, 1});
          }
        }
      }
      if (fd >= 0) {
        prev_fd = fd;
        prev_path.swap(task.path);
      }
      std::lock_guard lock(mu_);
      for (auto& f : found) stack_.push_back(std::move(f));
      --busy_;
      cv_.notify_all();
    }
    if (prev_fd >= 0) ::close(prev_fd);
    entries_ += records.size();
    cv_.notify_all();
  }

  const std::string root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> stack_;  // guarded by mu_
  int busy_ = 0;             // guarded by mu_
  std::atomic<uint64_t> entries_{0};
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Processor seconds of the whole process (all threads, user and system):
// less disturbed than wall time when other work shares the machine.
double cpu_seconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

uint64_t collect_once(const std::string& root, unsigned threads,
                      vorna::engine::CollectedVolume* keep = nullptr) {
  vorna::engine::IoBudget budget;
  vorna::engine::CollectionJob job;
  job.parallelism = threads;
  job.budget_keys = {{0, 1}};
  budget.register_limit(job.budget_keys, threads);
  vorna::engine::CollectedVolume v = vorna::engine::collect_volume(root, job, budget);
  uint64_t entries = 0;
  for (const auto& b : v.batches) entries += b.entries.size();
  if (keep) *keep = std::move(v);
  return entries;
}

bool parse_u64(const char* text, uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || text[0] == '-') return false;
  out = v;
  return true;
}

bool parse_list(const char* text, std::vector<unsigned>& out) {
  for (const char* p = text;;) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(p, &end, 10);
    if (end == p || v == 0 || v > 1024) return false;
    out.push_back(static_cast<unsigned>(v));
    if (*end == 0) return true;
    if (*end != ',') return false;
    p = end + 1;
  }
}

// Makes the tree in a folder of its own below `base`; returns its path, or
// none after saying why not.
std::optional<std::string> tree_of(const std::string& base, uint64_t entries, uint64_t seed) {
  if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "cannot make %s: %s\n", base.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  const std::string name = "tree-" + std::to_string(entries) + "-s" + std::to_string(seed) + "-v1";
  const std::string root = base + "/" + name;
  const std::string done = root + ".done";          // written once the build finished
  const std::string building = root + ".building";  // written before the folder is made
  if (::access(done.c_str(), F_OK) == 0) {
    std::printf("reusing %s\n", root.c_str());
    return root;
  }
  if (::access(building.c_str(), F_OK) == 0) {
    vorna::testsupport::remove_tree(root);  // our own build, broken off
  } else {
    if (FILE* f = std::fopen(building.c_str(), "wx")) {
      std::fclose(f);
    } else {
      std::fprintf(stderr, "cannot write %s: %s\n", building.c_str(), std::strerror(errno));
      return std::nullopt;
    }
  }
  if (::mkdir(root.c_str(), 0755) != 0) {
    std::fprintf(stderr, "%s exists and was not made by collect_bench: not touched\n", root.c_str());
    ::unlink(building.c_str());
    return std::nullopt;
  }
  std::printf("building %s (%llu entries)...\n", root.c_str(), (unsigned long long)entries);
  std::fflush(stdout);
  vorna::testsupport::FixtureOptions opt;
  opt.entries = entries;
  opt.seed = seed;
  const auto t0 = Clock::now();
  auto sum = vorna::testsupport::build_fixture_tree(root, opt);
  if (!sum) {
    std::fprintf(stderr, "building the tree failed: %s: %s\n", sum.error().call.data(),
                 std::strerror(sum.error().err));
    return std::nullopt;
  }
  std::printf("built in %.1f s: %llu folders, %llu files (%llu hard links), %llu symbolic links\n",
              seconds_since(t0), (unsigned long long)sum->folders, (unsigned long long)sum->files,
              (unsigned long long)sum->hard_links, (unsigned long long)sum->symlinks);
  if (FILE* f = std::fopen(done.c_str(), "w")) std::fclose(f);
  ::unlink(building.c_str());
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t entries = 1'000'000, seed = 1, repeat = 5;
  std::vector<unsigned> thread_counts;
  std::optional<std::string> once, dir;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = value != nullptr;
    if (!ok) {
    } else if (a == "--entries") {
      ok = parse_u64(value, entries) && entries > 0;
    } else if (a == "--seed") {
      ok = parse_u64(value, seed);
    } else if (a == "--repeat") {
      ok = parse_u64(value, repeat) && repeat > 0;
    } else if (a == "--threads") {
      ok = parse_list(value, thread_counts);
    } else if (a == "--dir") {
      dir = value;
    } else if (a == "--once") {
      once = value;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "collect_bench: bad or unknown argument: %s\n%s", argv[i], usage);
      return 2;
    }
    ++i;
  }

  if (once) {
    if (thread_counts.size() > 1) {
      std::fprintf(stderr, "collect_bench: --once takes one thread count\n");
      return 2;
    }
    const unsigned threads = thread_counts.empty() ? 1 : thread_counts[0];
    std::printf("%llu\n", (unsigned long long)collect_once(*once, threads));
    return 0;
  }

  const char* env = std::getenv("VORNA_BENCH_DIR");
  const std::string base = dir ? *dir : env && *env ? env : "bench-data";
  const auto root = tree_of(base, entries, seed);
  if (!root) return 1;
  char abs[PATH_MAX];
  const std::string abs_root = ::realpath(root->c_str(), abs) ? abs : *root;

  // The degree of parallel collection that probing gives the tree's volume.
  unsigned degree = 6;
  if (auto info = vorna::engine::probe_volume(abs_root)) {
    degree = static_cast<unsigned>(std::max<uint64_t>(1, info->degree));
    std::printf("volume %s: degree %u (%s)\n", info->root.c_str(), degree, info->policy.c_str());
  } else {
    std::printf("probing failed (%s); degree 6 stands in\n", info.error().c_str());
  }
  (void)CeilingWalk::run(abs_root, degree);  // warm the caches

  std::printf("\n%-12s %14s %14s %7s %9s\n", "threads", "ceiling e/s", "collect e/s", "ratio",
              "cpu ratio");
  std::printf("(medians of %llu pairs, ceiling and collection alternating; ratio = collection's\n"
              " speed over the ceiling's, pair by pair; cpu ratio likewise with processor time)\n",
              (unsigned long long)repeat);
  double worst_ratio = 1e9;
  double bytes_per_entry = 0, payload_per_entry = 0;
  if (thread_counts.empty()) {
    thread_counts = {1, 2, 4, 6};
    if (std::find(thread_counts.begin(), thread_counts.end(), degree) == thread_counts.end())
      thread_counts.insert(thread_counts.begin(), degree);
  }
  for (unsigned threads : thread_counts) {
    std::vector<double> ceil_s, coll_s, ratios, cpu_ratios;
    uint64_t ceil_entries = 0, coll_entries = 0;
    for (uint64_t r = 0; r < repeat; ++r) {
      auto t0 = Clock::now();
      double c0 = cpu_seconds();
      ceil_entries = CeilingWalk::run(abs_root, threads);
      const double ceil_wall = seconds_since(t0), ceil_cpu = cpu_seconds() - c0;

      const size_t heap_before = mallinfo2().uordblks;
      vorna::engine::CollectedVolume v;
      t0 = Clock::now();
      c0 = cpu_seconds();
      coll_entries = collect_once(abs_root, threads, &v);
      const double coll_wall = seconds_since(t0), coll_cpu = cpu_seconds() - c0;
      const size_t heap_after = mallinfo2().uordblks;

      ceil_s.push_back(ceil_wall);
      coll_s.push_back(coll_wall);
      ratios.push_back(ceil_wall / coll_wall);
      cpu_ratios.push_back(ceil_cpu / coll_cpu);
      size_t payload = v.batches.capacity() * sizeof(vorna::engine::FolderBatch);
      for (const auto& b : v.batches) {
        payload += b.entries.capacity() * sizeof(vorna::engine::CollectedEntry) +
                   (b.names.capacity() > 15 ? b.names.capacity() + 1 : 0) + b.raw_names.capacity() +
                   b.raw.capacity() * sizeof(vorna::engine::RawName);
      }
      bytes_per_entry = double(heap_after - heap_before) / double(coll_entries);
      payload_per_entry = double(payload) / double(coll_entries);
    }
    if (ceil_entries != coll_entries)
      std::printf("note: the ceiling saw %llu entries, collection %llu\n",
                  (unsigned long long)ceil_entries, (unsigned long long)coll_entries);
    const double ratio = median(ratios);
    worst_ratio = std::min(worst_ratio, ratio);
    char label[32];
    std::snprintf(label, sizeof label, "%u%s", threads, threads == degree ? " (degree)" : "");
    std::printf("%-12s %14.0f %14.0f %7.3f %9.3f\n", label, ceil_entries / median(ceil_s),
                coll_entries / median(coll_s), ratio, median(cpu_ratios));
    std::fflush(stdout);
  }
  std::printf("\nlowest ratio %.3f\n", worst_ratio);
  std::printf("collected batches: %.1f heap bytes per entry (%.1f in the arrays themselves)\n",
              bytes_per_entry, payload_per_entry);
  return 0;
}
