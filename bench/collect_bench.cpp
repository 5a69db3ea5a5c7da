// collect_bench: times collect_volume on a fixture tree of about a million
// entries against a minimal walker that does only the system calls
// (openat + getdents64 + statx) on the same number of threads.
//
//   collect_bench [--entries N] [--repeat R] [--seed S] [--threads 1,2,4,6]
//
// The tree is built once below $VORNA_BENCH_DIR, else ./bench-data (run from
// the repository root, where it is git-ignored), and reused while its stamp
// file exists. Caches are warm: every figure is the best of R runs, after
// one warm-up walk; the median is shown beside it.
#include <errno.h>
#include <fcntl.h>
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
#include <string>
#include <thread>
#include <vector>

#include "engine/collect.h"
#include "engine/volume.h"
#include "tests/support/fixture_tree.h"

namespace {

using Clock = std::chrono::steady_clock;

// Walker that does nothing but the system calls collection needs.
struct CeilingWalk {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> stack;  // guarded by mu
  int busy = 0;                    // guarded by mu
  std::atomic<uint64_t> entries{0};

  void worker() {
    std::vector<char> buf(64 * 1024);
    uint64_t seen = 0;
    std::string path;
    std::vector<std::string> found;
    for (;;) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !stack.empty() || busy == 0; });
        if (stack.empty()) break;
        path = std::move(stack.back());
        stack.pop_back();
        ++busy;
      }
      found.clear();
      int fd = ::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        for (;;) {
          long got = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
          if (got <= 0) break;
          for (long off = 0; off < got;) {
            const char* rec = buf.data() + off;
            uint16_t reclen;
            std::memcpy(&reclen, rec + 16, 2);
            const unsigned char type = static_cast<unsigned char>(rec[18]);
            const char* name = rec + 19;
            off += reclen;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            if (type == 10) continue;  // DT_LNK
            struct statx stx;
            if (::statx(fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                        STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_BLOCKS | STATX_MTIME,
                        &stx) != 0)
              continue;
            if (S_ISLNK(stx.stx_mode) || (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT)) continue;
            ++seen;
            if (S_ISDIR(stx.stx_mode)) found.push_back(path + "/" + name);
          }
        }
        ::close(fd);
      }
      std::lock_guard lock(mu);
      for (auto& f : found) stack.push_back(std::move(f));
      --busy;
      cv.notify_all();
    }
    entries += seen;
    cv.notify_all();
  }

  static uint64_t run(const std::string& root, unsigned threads) {
    CeilingWalk w;
    w.stack.push_back(root);
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&w] { w.worker(); });
    for (auto& t : pool) t.join();
    return w.entries.load();
  }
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

}  // namespace

int main(int argc, char** argv) {
  uint64_t entries = 1'000'000, seed = 1;
  int repeat = 5;
  std::vector<unsigned> thread_counts;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--entries") entries = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--repeat") repeat = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--threads") {
      for (const char* p = argv[i + 1]; *p;) {
        char* end;
        thread_counts.push_back(static_cast<unsigned>(std::strtoul(p, &end, 10)));
        p = *end ? end + 1 : end;
      }
    }
  }
  const char* env = std::getenv("VORNA_BENCH_DIR");
  const std::string base = env && *env ? env : "bench-data";
  ::mkdir(base.c_str(), 0755);
  const std::string name = "tree-" + std::to_string(entries) + "-s" + std::to_string(seed) + "-v1";
  const std::string root = base + "/" + name;
  const std::string stamp = base + "/" + name + ".done";
  if (::access(stamp.c_str(), F_OK) != 0) {
    std::printf("building %s (%llu entries)...\n", root.c_str(), (unsigned long long)entries);
    std::fflush(stdout);
    vorna::testsupport::remove_tree(root);
    vorna::testsupport::FixtureOptions opt;
    opt.entries = entries;
    opt.seed = seed;
    const auto t0 = Clock::now();
    auto sum = vorna::testsupport::build_fixture_tree(root, opt);
    if (!sum) {
      std::fprintf(stderr, "building the tree failed: %s: %s\n", sum.error().call.data(),
                   std::strerror(sum.error().err));
      return 1;
    }
    std::printf("built in %.1f s: %llu folders, %llu files (%llu hard links), %llu symbolic links\n",
                seconds_since(t0), (unsigned long long)sum->folders, (unsigned long long)sum->files,
                (unsigned long long)sum->hard_links, (unsigned long long)sum->symlinks);
    if (FILE* f = std::fopen(stamp.c_str(), "w")) std::fclose(f);
  } else {
    std::printf("reusing %s\n", root.c_str());
  }
  char abs[4096];
  const std::string abs_root = ::realpath(root.c_str(), abs) ? abs : root;

  // The degree of parallel collection that probing gives the tree's volume.
  unsigned degree = 6;
  if (auto info = vorna::engine::probe_volume(abs_root)) {
    degree = static_cast<unsigned>(std::max<uint64_t>(1, info->degree));
    std::printf("volume %s: degree %u (%s)\n", info->root.c_str(), degree, info->policy.c_str());
  } else {
    std::printf("probing failed (%s); degree 6 stands in\n", info.error().c_str());
  }
  (void)CeilingWalk::run(abs_root, degree);  // warm the caches

  std::printf("\n%-12s %14s %14s %7s   %-26s %s\n", "threads", "ceiling e/s", "collect e/s",
              "ratio", "[medians]", "ratio of processor time");
  std::printf("(entries per second of wall time, best of %d runs)\n", repeat);
  double worst_ratio = 1e9;
  double bytes_per_entry = 0, payload_per_entry = 0;
  if (thread_counts.empty()) {
    thread_counts = {1, 2, 4, 6};
    if (std::find(thread_counts.begin(), thread_counts.end(), degree) == thread_counts.end())
      thread_counts.insert(thread_counts.begin(), degree);
  }
  for (unsigned threads : thread_counts) {
    std::vector<double> ceil_s, coll_s, ceil_cpu, coll_cpu;
    uint64_t ceil_entries = 0, coll_entries = 0;
    for (int r = 0; r < repeat; ++r) {
      auto t0 = Clock::now();
      double c0 = cpu_seconds();
      ceil_entries = CeilingWalk::run(abs_root, threads);
      ceil_s.push_back(seconds_since(t0));
      ceil_cpu.push_back(cpu_seconds() - c0);

      vorna::engine::IoBudget budget;
      vorna::engine::CollectionJob job;
      job.parallelism = threads;
      job.budget_keys = {{0, 1}};
      budget.register_limit(job.budget_keys, threads);
      const size_t heap_before = mallinfo2().uordblks;
      t0 = Clock::now();
      c0 = cpu_seconds();
      vorna::engine::CollectedVolume v = vorna::engine::collect_volume(abs_root, job, budget);
      coll_s.push_back(seconds_since(t0));
      coll_cpu.push_back(cpu_seconds() - c0);
      const size_t heap_after = mallinfo2().uordblks;
      coll_entries = 0;
      size_t payload = v.batches.capacity() * sizeof(vorna::engine::FolderBatch);
      for (const auto& b : v.batches) {
        coll_entries += b.entries.size();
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
    const double ceil_best = *std::min_element(ceil_s.begin(), ceil_s.end());
    const double coll_best = *std::min_element(coll_s.begin(), coll_s.end());
    const double ratio = ceil_best / coll_best;
    worst_ratio = std::min(worst_ratio, ratio);
    char label[32];
    std::snprintf(label, sizeof label, "%u%s", threads, threads == degree ? " (degree)" : "");
    std::printf("%-12s %14.0f %14.0f %7.3f   [%8.0f %8.0f %.3f] %.3f\n", label,
                ceil_entries / ceil_best, coll_entries / coll_best, ratio,
                ceil_entries / median(ceil_s), coll_entries / median(coll_s),
                median(ceil_s) / median(coll_s),
                *std::min_element(ceil_cpu.begin(), ceil_cpu.end()) /
                    *std::min_element(coll_cpu.begin(), coll_cpu.end()));
    std::fflush(stdout);
  }
  std::printf("\nentries: collection records every name but links; lowest ratio %.3f\n", worst_ratio);
  std::printf("collected batches: %.1f heap bytes per entry (%.1f in the arrays themselves)\n",
              bytes_per_entry, payload_per_entry);
  return 0;
}
