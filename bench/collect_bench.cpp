// collect_bench: times collect_volume against a ceiling walker that makes
// the same system calls and keeps a record per entry, and, as whole
// processes, against the yardstick walker rawwalk.
//
//   collect_bench [--entries N] [--seed S] [--repeat R] [--threads 1,2,4,8]
//                 [--shapes 20,10] [--rawwalk PATH] [--dir BASE]
//       Builds (once) a fixture tree of N entries per shape in a folder of
//       its own below BASE (default $VORNA_BENCH_DIR, else ./bench-data).
//       Shape 20 is the usual tree (about 20 entries a folder, some folders
//       of thousands), shape 10 the same without those wide folders (about
//       10 entries a folder: twice the folders for the same entries). On
//       each tree it runs the ceiling and the collection in pairs, R pairs
//       per thread count, after one warm-up walk, and prints medians and the
//       ratio; then `rawwalk -q -k -t T` and `collect_bench --once` as
//       processes of their own, A B A B, R pairs per thread count, and
//       prints the medians and rawwalk's wall time over ours
//       (--processes-only: that alone).
//   collect_bench --once DIR [--threads N]
//       Collects DIR once and exits: the whole-process figure, the first
//       growth of the heap included, to pair with another walker run as a
//       process of its own.
//
// A tree is made only in a folder this program creates
// (BASE/tree-N-sS-v1, BASE/tree-N-sS-dense-v1); it reuses that folder while
// the stamp it wrote beside it exists, rebuilds it when it finds its own
// unfinished build, and refuses any other folder of that name.
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

#ifndef VORNA_RAWWALK
#define VORNA_RAWWALK ""
#endif

constexpr const char* usage =
    "usage: collect_bench [--entries N] [--seed S] [--repeat R] [--threads 1,2,4,8]\n"
    "                     [--shapes 20,10] [--rawwalk PATH] [--dir BASE]\n"
    "       collect_bench --once DIR [--threads N]\n"
    "\n"
    "  --entries N   entries of each fixture tree (default 1000000)\n"
    "  --seed S      the trees' seed (default 1)\n"
    "  --repeat R    pairs of runs per thread count (default 5)\n"
    "  --threads L   thread counts, comma-separated (default 1,2,4,8 and, in process,\n"
    "                the volume's degree)\n"
    "  --shapes L    trees to run, comma-separated: 20 (about 20 entries a folder) and\n"
    "                10 (about 10 entries a folder, no wide folders); default 20,10\n"
    "  --rawwalk P   the yardstick walker (default the one built beside this program,\n"
    "                if any); \"none\" skips the whole-process comparison\n"
    "  --processes-only  only the whole-process comparison\n"
    "  --dir BASE    where the tree's own folder is made (default $VORNA_BENCH_DIR, else\n"
    "                ./bench-data); a folder of the tree's name that this program did not\n"
    "                make is refused, never written into\n"
    "  --once DIR    collect DIR once with --threads N (default 1) and exit\n"
    "  --help        this text\n";

// The ceiling: the collection's system calls and a record per entry, no
// more. Per folder: open it (openat2) beneath the deepest folder the worker
// holds open that holds it (the last folder read and its ancestors, at most
// 9 with the root, closed before the worker waits), or beneath a root of the
// worker's own opened by its path without links (openat2) and a statx for
// its mount; statx of the root; getdents64 until it returns 0; statx of
// every entry, links included; close once it leaves the worker's path. The
// root must be given without links.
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

  // The folders a worker holds open: fds with the length of their paths,
  // each a prefix of `path`, outermost first.
  struct Held {
    std::vector<std::pair<int, size_t>> open;
    std::string path;
    void pop() {
      ::close(open.back().first);
      open.pop_back();
    }
    void clear() {
      while (!open.empty()) pop();
    }
  };

  static bool holds(const Held& h, size_t len, const std::string& path) {
    return path.size() > len + 1 && path.compare(0, len, h.path, 0, len) == 0 && path[len] == '/';
  }

  int open_task(const Task& t, Held& h) {
    if (t.id == 0) return ::open(t.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (!h.open.empty() && !holds(h, h.open.back().second, t.path)) h.pop();
    if (h.open.empty()) {
      // The worker's root by its path, no link allowed, then checked to be
      // on the root's mount.
      struct open_how how = {};
      how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
      how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
      const int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, root_.c_str(), &how, sizeof how));
      struct statx stx;
      if (fd < 0) return -1;
      if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0) {
        ::close(fd);
        return -1;
      }
      h.open.push_back({fd, root_.size()});
      h.path = root_;
    }
    return open_beneath(h.open.back().first, t.path.c_str() + h.open.back().second + 1);
  }

  void worker() {
    std::vector<char> buf(64 * 1024);
    std::vector<Record> records;
    std::string names;
    std::vector<Task> found;
    Task task;
    Held held;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        if (stack_.empty() && busy_ != 0) {
          lock.unlock();
          held.clear();
          lock.lock();
        }
        cv_.wait(lock, [&] { return !stack_.empty() || busy_ == 0; });
        if (stack_.empty()) break;
        task = std::move(stack_.back());
        stack_.pop_back();
        ++busy_;
      }
      found.clear();
      if (task.id == 0) held.clear();
      const int fd = open_task(task, held);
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
        if (held.open.size() > 8) {
          ::close(held.open[1].first);
          held.open.erase(held.open.begin() + 1);
        }
        held.open.push_back({fd, task.path.size()});
        held.path.swap(task.path);
      }
      std::lock_guard lock(mu_);
      for (auto& f : found) stack_.push_back(std::move(f));
      --busy_;
      cv_.notify_all();
    }
    held.clear();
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

// Runs `args` to its end with its output discarded, started with
// posix_spawn so that this process's heap costs the child nothing; its wall
// time in seconds, or a negative value when it failed.
double run_timed(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double s = seconds_since(t0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}

std::string own_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Whole processes, paired: rawwalk, then this program's --once, R times per
// thread count after a warm-up of each. Returns the lowest ratio, or a
// negative value when a run failed.
double compare_processes(const std::string& rawwalk, const std::string& root,
                         const std::vector<unsigned>& thread_counts, uint64_t repeat) {
  const std::string self = own_path();
  std::printf("\n%-8s %12s %12s %7s   (whole processes: rawwalk -q -k and collect_bench --once,\n"
              "%-8s %12s %12s %7s    alternating, medians of %llu pairs; ratio = rawwalk's wall\n"
              "%-8s %12s %12s %7s    time over ours, pair by pair)\n",
              "threads", "rawwalk ms", "ours ms", "ratio", "", "", "", "",
              (unsigned long long)repeat, "", "", "", "");
  double worst = 1e9;
  for (unsigned threads : thread_counts) {
    const std::string t = std::to_string(threads);
    const std::vector<std::string> theirs{rawwalk, "-q", "-k", "-t", t, root};
    const std::vector<std::string> ours{self, "--once", root, "--threads", t};
    if (run_timed(theirs) < 0 || run_timed(ours) < 0) {
      std::fprintf(stderr, "a warm-up run failed: %s or %s --once\n", rawwalk.c_str(), self.c_str());
      return -1;
    }
    std::vector<double> a, b, ratios;
    for (uint64_t r = 0; r < repeat; ++r) {
      const double x = run_timed(theirs), y = run_timed(ours);
      if (x < 0 || y < 0) {
        std::fprintf(stderr, "a run failed at %u threads\n", threads);
        return -1;
      }
      a.push_back(x);
      b.push_back(y);
      ratios.push_back(x / y);
    }
    const double ratio = median(ratios);
    worst = std::min(worst, ratio);
    std::printf("%-8u %12.1f %12.1f %7.3f\n", threads, median(a) * 1e3, median(b) * 1e3, ratio);
    std::fflush(stdout);
  }
  return worst;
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
std::optional<std::string> tree_of(const std::string& base, uint64_t entries, uint64_t seed,
                                   bool wide_folders) {
  if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "cannot make %s: %s\n", base.c_str(), std::strerror(errno));
    return std::nullopt;
  }
  const std::string name = "tree-" + std::to_string(entries) + "-s" + std::to_string(seed) +
                           (wide_folders ? "" : "-dense") + "-v1";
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
  opt.wide_folders = wide_folders;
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

// In process: the ceiling and collect_volume in pairs at each thread count
// (empty: 1, 2, 4, 8 and the volume's degree). Returns the lowest ratio.
double run_in_process(const std::string& abs_root, const std::vector<unsigned>& counts,
                      uint64_t repeat) {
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
  std::vector<unsigned> thread_counts = counts;
  double bytes_per_entry = 0, payload_per_entry = 0;
  if (thread_counts.empty()) {
    thread_counts = {1, 2, 4, 8};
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
  std::printf("collected batches: %.1f heap bytes per entry (%.1f in the arrays themselves)\n",
              bytes_per_entry, payload_per_entry);
  return worst_ratio;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t entries = 1'000'000, seed = 1, repeat = 5;
  std::vector<unsigned> thread_counts;
  std::vector<unsigned> shapes;
  std::optional<std::string> once, dir;
  std::string rawwalk = VORNA_RAWWALK;
  bool in_process = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage, stdout);
      return 0;
    }
    if (a == "--processes-only") {
      in_process = false;
      continue;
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
    } else if (a == "--shapes") {
      ok = parse_list(value, shapes) &&
           std::all_of(shapes.begin(), shapes.end(), [](unsigned v) { return v == 10 || v == 20; });
    } else if (a == "--rawwalk") {
      rawwalk = value;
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
  if (shapes.empty()) shapes = {20, 10};
  if (rawwalk == "none") rawwalk.clear();
  if (!rawwalk.empty() && ::access(rawwalk.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "collect_bench: cannot run %s: %s\n", rawwalk.c_str(), std::strerror(errno));
    return 2;
  }
  double worst = 1e9, worst_process = 1e9;
  for (unsigned shape : shapes) {
    std::printf("\n== shape %u: %s\n", shape,
                shape == 20 ? "about 20 entries a folder, some folders of thousands"
                            : "about 10 entries a folder, no wide folders");
    const auto root = tree_of(base, entries, seed, shape == 20);
    if (!root) return 1;
    char abs[PATH_MAX];
    const std::string abs_root = ::realpath(root->c_str(), abs) ? abs : *root;
    if (in_process) worst = std::min(worst, run_in_process(abs_root, thread_counts, repeat));
    if (rawwalk.empty()) {
      std::printf("\nno rawwalk (--rawwalk PATH): whole-process comparison skipped\n");
      continue;
    }
    std::vector<unsigned> counts = thread_counts;
    if (counts.empty()) counts = {1, 2, 4, 8};
    const double w = compare_processes(rawwalk, abs_root, counts, repeat);
    if (w < 0) return 1;
    worst_process = std::min(worst_process, w);
  }
  if (worst < 1e9) std::printf("\nlowest ratio in process %.3f\n", worst);
  if (worst_process < 1e9) std::printf("lowest ratio as whole processes against rawwalk %.3f\n", worst_process);
  return 0;
}
